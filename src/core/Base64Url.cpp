/*
 * Converts bytes to unpadded URL-safe base64 and back. Encoding ends in `writeBase64url`, which
 * fills room its caller provides; decoding runs `validate` first and then
 * `decodeCheckedBase64url`, which does no checks of its own. A second encoder does the same job
 * through libsodium.
 */
#include "core/Base64Url.h"

#include <sodium.h>

#include <array>

namespace quintarrow {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Built from the alphabet at compile time, so both directions agree; -1 marks characters outside
// it.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

// Checks the alphabet and the unused low bits of the last character; returns the decoded size.
std::optional<std::size_t> validate(std::string_view text) {
    // One leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    for (char c : text) {
        if (kDecodeTable[static_cast<unsigned char>(c)] < 0) return std::nullopt;
    }
    const std::size_t tail = text.size() % 4;
    if (tail != 0) {
        const int last = kDecodeTable[static_cast<unsigned char>(text.back())];
        // Two leftover characters hold 12 bits for one byte, three hold 18 for two, leaving 4 or 2
        // bits that must be zero. "QQ" decodes to 0x41, while "QR" is refused, so no two texts
        // give the same bytes.
        const int unusedBits = tail == 2 ? 0x0f : 0x03;
        if ((last & unusedBits) != 0) return std::nullopt;
    }
    return text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
}

}  // namespace

// Writes neither padding nor a terminating NUL. 0x41 0x42 becomes "QUI", the last character filled
// up with two zero bits.
void writeBase64url(char* out, std::span<const std::uint8_t> bytes) {
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() % 3;
    const std::uint8_t* in = bytes.data();
    char* o = out;
    for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = kAlphabet[n & 63];
    }
    if (rest == 1) {
        o[0] = kAlphabet[in[0] >> 2];
        o[1] = kAlphabet[(in[0] & 3) << 4];
    } else if (rest == 2) {
        o[0] = kAlphabet[in[0] >> 2];
        o[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
        o[2] = kAlphabet[(in[1] & 15) << 2];
    }
}

void appendBase64url(std::string& out, std::span<const std::uint8_t> bytes) {
    // `bytes` must not point into `out`, since resizing may move its storage.
    const std::size_t start = out.size();
    out.resize(start + base64urlLength(bytes.size()));
    writeBase64url(out.data() + start, bytes);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
    std::string out;
    appendBase64url(out, bytes);
    return out;
}

std::string base64url(std::string_view bytes) {
    return base64url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> base64urlDecodedLength(std::string_view text) { return validate(text); }

std::optional<std::vector<std::uint8_t>> decodeBase64url(std::string_view text) {
    const auto size = validate(text);
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> out(*size);
    decodeCheckedBase64url(text, out.data());
    return out;
}

// `text` must have passed `validate`, and `out` must have room for the length it returned. For
// "QUI", 12 bits give 0x41 and keep 4; the next 6 give 0x42, and the last 2 are dropped.
void decodeCheckedBase64url(std::string_view text, std::uint8_t* out) {
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        buffer =
            (buffer << 6) | static_cast<std::uint32_t>(kDecodeTable[static_cast<unsigned char>(c)]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<std::uint8_t>(buffer >> bits);
        }
    }
}

namespace detail {

std::string base64urlWithSodium(std::span<const std::uint8_t> bytes) {
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The length libsodium reports includes the NUL: 3 for one byte, cut to 2 below.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace detail
}  // namespace quintarrow
