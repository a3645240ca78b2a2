/*
 * Converts an envelope to and from its binary message: magic, header length, JSON header,
 * ciphertext. Reading always measures the first part with headSize, checks it against the bytes
 * available, and then lets readHead parse the JSON. fromBinary copies the ciphertext out of the
 * message, fromParts takes over a buffer the caller already owns, and headerOf checks the
 * ciphertext's length but leaves the field empty. Malformed messages end in a protocol exception,
 * so no partly read envelope is returned.
 */
#include "protocol/EncryptedEnvelope.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <stdexcept>

#include "protocol/Base64Url.h"
#include "protocol/JsonText.h"
#include "protocol/QuintarrowProtocolError.h"

namespace quintarrow {
namespace {

namespace json = boost::json;

constexpr std::array<std::uint8_t, 4> kMagic{'Q', 'T', 'E', '1'};

[[noreturn]] void malformed(const std::string& what) {
    throw QuintarrowProtocolError::malformed("The envelope is malformed: " + what + ".");
}

std::string headerString(const json::object& header, std::string_view key) {
    const json::value* value = header.if_contains(key);
    if (value == nullptr || !value->is_string()) {
        malformed("the header has no text \"" + std::string(key) + "\"");
    }
    return std::string(value->get_string());
}

// Boost.JSON stores a number written with a fraction or exponent as a double, so 1.0 and 1e3 are
// refused here although their values are whole. Unsigned values are accepted up to INT64_MAX,
// which keeps the cast from changing them.
std::optional<std::int64_t> asInt64(const json::value& value) {
    if (value.is_int64()) return value.get_int64();
    if (value.is_uint64() && value.get_uint64() <= INT64_MAX) {
        return static_cast<std::int64_t>(value.get_uint64());
    }
    return std::nullopt;
}

// A missing key and a value of the wrong kind end in the same error.
std::int64_t headerInteger(const json::object& header, std::string_view key) {
    const json::value* value = header.if_contains(key);
    const std::optional<std::int64_t> number = value ? asInt64(*value) : std::nullopt;
    if (!number) malformed("the header has no whole number \"" + std::string(key) + "\"");
    return *number;
}

}  // namespace

std::string EncryptedEnvelope::headerJson() const {
    std::string out = "{\"id\":";
    json_text::appendString(out, id, "envelope identifier");
    out += ",\"sender\":";
    json_text::appendString(out, sender, "sender");
    out += ",\"lamport\":" + std::to_string(lamport);
    out += ",\"createdAt\":" + std::to_string(createdAt);
    // An envelope without expiry writes null instead of dropping the key, because readHead refuses
    // a header that lacks it.
    out += ",\"expiresAt\":" + (expiresAt ? std::to_string(*expiresAt) : std::string("null"));
    // The 24 bytes become 32 characters of the base64url alphabet, none of which needs escaping in
    // JSON.
    out += ",\"nonce\":\"" + base64url(nonce) + "\"}";
    return out;
}

std::vector<std::uint8_t> EncryptedEnvelope::binary() const {
    const std::string header = headerJson();
    const auto length = static_cast<std::uint32_t>(header.size());
    // Sized once and filled in place: the ciphertext may be tens of megabytes.
    std::vector<std::uint8_t> out(8 + header.size() + ciphertext.size());
    auto position = std::copy(kMagic.begin(), kMagic.end(), out.begin());
    // Most significant byte first: a header of 300 bytes is written as 0, 0, 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8) {
        *position++ = static_cast<std::uint8_t>(length >> shift);
    }
    position = std::copy(header.begin(), header.end(), position);
    std::copy(ciphertext.begin(), ciphertext.end(), position);
    return out;
}

// The length bytes 0, 0, 1, 44 give 8 + 300 = 308. The length is taken as the message states it,
// so a caller must compare the result with the real size before slicing.
std::optional<std::size_t> EncryptedEnvelope::headSize(std::span<const std::uint8_t> start) {
    if (start.size() < 8 || !std::equal(kMagic.begin(), kMagic.end(), start.begin())) {
        return std::nullopt;
    }
    std::size_t length = 0;
    for (std::size_t i = 4; i < 8; ++i) length = (length << 8) | start[i];
    return 8 + length;
}

namespace {

/// The size of the message's first part, checked to lie within `available` bytes.
std::size_t checkedHeadSize(std::span<const std::uint8_t> message, std::size_t available) {
    // Tested separately because headSize also returns nothing for short input; after this check,
    // nothing can only mean a different magic.
    if (message.size() < 8) malformed("it is shorter than 8 bytes");
    const auto head = EncryptedEnvelope::headSize(message);
    if (!head) malformed("it does not start with QTE1");
    if (*head > available) malformed("the header runs past the end");
    return *head;
}

}  // namespace

EncryptedEnvelope EncryptedEnvelope::fromBinary(std::span<const std::uint8_t> message) {
    const std::size_t head = checkedHeadSize(message, message.size());
    return fromParts(message.first(head),
                     std::vector<std::uint8_t>(message.begin() + static_cast<std::ptrdiff_t>(head),
                                               message.end()));
}

EncryptedEnvelope EncryptedEnvelope::headerOf(std::span<const std::uint8_t> message) {
    return headerOf(message, message.size());
}

EncryptedEnvelope EncryptedEnvelope::headerOf(std::span<const std::uint8_t> start,
                                              std::size_t messageSize) {
    const std::size_t head = checkedHeadSize(start, messageSize);
    // The header fits the message but the caller passed too little of it, for example 100 bytes
    // when the first part takes 308. That is a mistake in the call, not in the message, hence a
    // different exception type.
    if (head > start.size()) throw std::invalid_argument("the start does not hold the header");
    // The subtraction cannot wrap around, since checkedHeadSize has already ensured that the first
    // part is no longer than the message.
    if (messageSize - head < tagSize) malformed("the ciphertext is shorter than 16 bytes");
    return readHead(start.first(head));
}

EncryptedEnvelope EncryptedEnvelope::fromParts(std::span<const std::uint8_t> head,
                                               std::vector<std::uint8_t> ciphertext) {
    // A span that is too short already fails inside checkedHeadSize; this comparison refuses one
    // with extra bytes after the header, which readHead would otherwise parse as part of the JSON.
    if (checkedHeadSize(head, head.size()) != head.size()) {
        malformed("the header runs past the end");
    }
    EncryptedEnvelope envelope = readHead(head);
    if (ciphertext.size() < tagSize) malformed("the ciphertext is shorter than 16 bytes");
    // Moving hands over the buffer itself, so a ciphertext of tens of megabytes is not held twice.
    envelope.ciphertext = std::move(ciphertext);
    return envelope;
}

// Expects exactly the first part, at least 8 bytes long, as both callers ensure; the magic and
// length are skipped without another look. The returned envelope has an empty ciphertext, which
// fromParts fills in afterwards.
EncryptedEnvelope EncryptedEnvelope::readHead(std::span<const std::uint8_t> head) {
    const auto* headerBytes = reinterpret_cast<const char*>(head.data() + 8);
    boost::system::error_code error;
    const json::value root = json::parse(json::string_view(headerBytes, head.size() - 8), error);
    if (error || !root.is_object()) malformed("the header is not a JSON object");
    const json::object& header = root.get_object();

    EncryptedEnvelope envelope;
    envelope.id = headerString(header, "id");
    envelope.sender = headerString(header, "sender");
    envelope.lamport = headerInteger(header, "lamport");
    envelope.createdAt = headerInteger(header, "createdAt");
    const json::value* expiresAt = header.if_contains("expiresAt");
    if (expiresAt == nullptr) malformed("the header has no \"expiresAt\"");
    // Null leaves the field unset, meaning no expiry, while any other value must be a whole
    // number.
    if (!expiresAt->is_null()) envelope.expiresAt = headerInteger(header, "expiresAt");

    const auto nonce = decodeBase64url(headerString(header, "nonce"));
    // The size must be exact because the copy below writes into a fixed array of 24 bytes; a
    // longer nonce would run past its end. Text that is not canonical base64url gets the same
    // error.
    if (!nonce || nonce->size() != nonceSize) malformed("the nonce is not 24 bytes");
    std::copy(nonce->begin(), nonce->end(), envelope.nonce.begin());
    return envelope;
}

}  // namespace quintarrow
