#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quintarrow {

/// Unpadded base64url (RFC 4648 section 5): the standard alphabet with "+" as "-" and "/" as "_",
/// no line breaks, no "=". A 32 MiB file is encoded once per share, so this is a fast encoder
/// (AVX2 where the processor has it, a table otherwise); bench/ compares it with libsodium's
/// constant-time one.
std::string base64url(std::span<const std::uint8_t> bytes);
std::string base64url(std::string_view bytes);

/// Appends the base64url text of `bytes` to `out`, growing it once.
void appendBase64url(std::string& out, std::span<const std::uint8_t> bytes);

/// Writes the base64url text of `bytes` at `out`, which must have room for
/// `base64urlLength(bytes.size())` characters. A long input may be encoded piece by piece, each
/// piece but the last a multiple of 3 bytes long.
void writeBase64url(char* out, std::span<const std::uint8_t> bytes);

/// The length of the base64url text of `byteCount` bytes.
constexpr std::size_t base64urlLength(std::size_t byteCount) {
    return byteCount / 3 * 4 + (byteCount % 3 == 0 ? 0 : byteCount % 3 + 1);
}

/// The number of bytes that `text` decodes to, or nothing when it is not canonical unpadded
/// base64url (a character outside the alphabet, a length of 4n+1, or non-zero unused bits).
std::optional<std::size_t> base64urlDecodedLength(std::string_view text);

/// The bytes of canonical unpadded base64url text, or nothing when it is not such text.
std::optional<std::vector<std::uint8_t>> decodeBase64url(std::string_view text);

/// Decodes text that `base64urlDecodedLength` accepted into `out`, which must have room for its
/// decoded length. A long text may be decoded piece by piece, each piece but the last a
/// multiple of 4 characters long, so that its bytes need not be held all at once.
void decodeCheckedBase64url(std::string_view text, std::uint8_t* out);

namespace detail {
/// libsodium's constant-time encoder, kept only so that the benchmark can compare.
std::string base64urlWithSodium(std::span<const std::uint8_t> bytes);
}  // namespace detail

}  // namespace quintarrow
