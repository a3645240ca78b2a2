// The payload's JSON reader: any text is read or refused with `QuintarrowProtocolError`, exactly
// as a plain reader over Boost.JSON's DOM (below) reads or refuses it, also when the text is
// read in small pieces; a payload that was read writes back to JSON that reads as the same
// payload, and its size is measured or refused the same way.
#include <boost/json.hpp>
#include <variant>

#include "FuzzSupport.h"
#include "protocol/ClipboardPayload.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/QuintarrowProtocolError.h"

using namespace quintarrow;

namespace {

namespace json = boost::json;

// The reference: the whole text as a DOM first, then its members, in the payload's field order.
[[noreturn]] void malformed(const std::string& what) {
    throw QuintarrowProtocolError::malformed("The clipboard item is malformed: " + what + ".");
}

// A number counts as whole only if Boost.JSON stored it as an integer: 1 passes, while 1.0 and 1e0
// are doubles there and give nothing, like any value that is not a number.
std::optional<std::int64_t> asInt64(const json::value& value) {
    if (value.is_int64()) return value.get_int64();
    // The parser stores 9223372036854775808 as unsigned; comparing before the cast keeps it from
    // turning into a negative number, so it is refused as not whole.
    if (value.is_uint64() && value.get_uint64() <= INT64_MAX) {
        return static_cast<std::int64_t>(value.get_uint64());
    }
    return std::nullopt;
}

// A missing member and a null one both give nothing, while any other type but a string is refused.
// An empty string is still a value, not an absence.
std::optional<std::string> optionalString(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) malformed("\"" + std::string(key) + "\" is not a text");
    return std::string(value->get_string());
}

// Null is refused here just as a missing member is. `where` ends up in the message, and messages
// are compared, so its wording is part of the expected result.
std::string requiredString(const json::object& object, std::string_view key,
                           const std::string& where) {
    const json::value* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) {
        malformed(where + " has no text \"" + std::string(key) + "\"");
    }
    return std::string(value->get_string());
}

// The first failing check decides the message, so the order of the checks matters:
// {"version":2,"text":5} must be refused for its version, not for its text.
ClipboardPayload referenceRead(std::string_view text) {
    boost::system::error_code error;
    // With an error code, bad syntax comes back as a value and is refused as malformed below; a
    // thrown Boost error would pass through `outcome` uncaught. For a repeated key the DOM keeps
    // the last value.
    const json::value root = json::parse(json::string_view(text.data(), text.size()), error);
    if (error || !root.is_object()) malformed("it is not a JSON object");
    const json::object& object = root.get_object();
    ClipboardPayload payload;
    const json::value* version = object.if_contains("version");
    const std::optional<std::int64_t> versionValue = version ? asInt64(*version) : std::nullopt;
    if (!versionValue) malformed("it has no whole-number \"version\"");
    if (*versionValue != 1) throw QuintarrowProtocolError::unsupportedVersion(*versionValue);
    payload.text = optionalString(object, "text");
    payload.html = optionalString(object, "html");
    payload.rtf = optionalString(object, "rtf");
    payload.png = optionalString(object, "png");
    if (const json::value* bookmark = object.if_contains("bookmark");
        bookmark && !bookmark->is_null()) {
        if (!bookmark->is_object()) malformed("\"bookmark\" is not an object");
        std::string title = requiredString(bookmark->get_object(), "title", "the bookmark");
        std::string url = requiredString(bookmark->get_object(), "url", "the bookmark");
        payload.bookmark = ClipboardBookmark{std::move(title), std::move(url)};
    }
    if (const json::value* files = object.if_contains("files"); files && !files->is_null()) {
        if (!files->is_array()) malformed("\"files\" is not a list");
        std::vector<PortableClipboardEntry> entries;
        for (const json::value& entry : files->get_array()) {
            if (!entry.is_object()) malformed("a file entry is not an object");
            const json::object& fields = entry.get_object();
            const json::value* kind = fields.if_contains("kind");
            // An entry of another kind is skipped before its other members are looked at, so
            // {"kind":"folder"} passes without a size. An entry that is no object at all refuses
            // the whole payload.
            if (kind == nullptr || !kind->is_string() || kind->get_string() != "file") continue;
            const json::value* size = fields.if_contains("size");
            const std::optional<std::int64_t> sizeValue = size ? asInt64(*size) : std::nullopt;
            if (!sizeValue) malformed("a file entry has no whole-number \"size\"");
            std::string content = requiredString(fields, "content", "a file entry");
            std::string name = requiredString(fields, "name", "a file entry");
            entries.push_back(
                PortableClipboardEntry::file(std::move(name), std::move(content), *sizeValue));
        }
        // The list is assigned even if every entry was skipped; a missing or null "files" leaves
        // the field untouched.
        payload.files = std::move(entries);
    }
    if (const json::value* transfer = object.if_contains("transfer");
        transfer && !transfer->is_null()) {
        if (!transfer->is_object()) malformed("\"transfer\" is not an object");
        // The object is kept as text in the serializer's form, so { "a" : 1 } becomes {"a":1}. The
        // other readers have to arrive at this same text for the payloads to be equal.
        payload.transfer = ClipboardTransfer{json::serialize(*transfer)};
    }
    return payload;
}

using Outcome = std::variant<ClipboardPayload, std::string>;

// A refusal becomes its message, so one == compares payload with payload and message with message,
// and a payload never equals a refusal. Any other exception goes on to the caller.
Outcome outcome(auto&& read) {
    try {
        return read();
    } catch (const QuintarrowProtocolError& error) {
        return std::string(error.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    const Outcome read = outcome([&] { return parsePayloadJson(text); });
    fuzz::require(read == outcome([&] { return referenceRead(text); }),
                  "the reader agrees with the DOM reader");
    // Pieces of one byte put a break inside every escape and every multi-byte character; the other
    // lengths move the breaks, as 10 bytes in pieces of 7 come as 7 and 3.
    for (const std::size_t piece : {1, 2, 3, 7}) {
        fuzz::require(
            read == outcome([&] { return detail::parsePayloadJsonInPieces(text, piece); }),
            "reading in pieces gives the same");
    }
    // The releasing reader takes writable bytes, and the fuzzer's input must not be changed, so it
    // gets a copy of its own.
    std::string copy(text);
    fuzz::require(read == outcome([&] {
                      return parsePayloadJsonReleasing(
                          {reinterpret_cast<std::uint8_t*>(copy.data()), copy.size()});
                  }),
                  "the releasing reader gives the same");
    const auto* payload = std::get_if<ClipboardPayload>(&read);
    if (payload == nullptr) return 0;
    fuzz::require(payload->version == 1, "only version 1 is read");
    // The written form need not equal the input, since spacing, unknown members and skipped
    // entries are not in the payload. That is why stability is checked between two written forms.
    const std::string written = payloadJson(*payload);
    fuzz::require(parsePayloadJson(written) == *payload, "the written form reads the same");
    fuzz::require(payloadJson(parsePayloadJson(written)) == written, "writing is stable");
    try {
        fuzz::require(QuintarrowCrypto::contentBytes(*payload) >= 0, "a size is never negative");
    } catch (const QuintarrowProtocolError&) {
    }
    return 0;
}
