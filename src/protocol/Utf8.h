#pragma once

#include <cstddef>
#include <string_view>

namespace quintarrow {

/// The length of the well-formed UTF-8 sequence that starts at `text[at]` (1 to 4), or 0 when
/// none does: a stray continuation byte, an overlong form, a surrogate, a code point beyond
/// U+10FFFF or a sequence cut short.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

/// The code point of the well-formed sequence of `length` bytes (from `utf8SequenceLength`) that
/// starts at `text[at]`.
char32_t utf8CodePoint(std::string_view text, std::size_t at, std::size_t length);

/// Whether `text` is well-formed UTF-8 from start to end.
bool isValidUtf8(std::string_view text);

/// The start of `text` that holds at most `maxBytes` bytes and does not end inside a multi-byte
/// sequence: what a view looks at when it can show only the beginning of a long text.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

}  // namespace quintarrow
