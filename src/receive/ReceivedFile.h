#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quintarrow {

/// Creates `name` in the folder open as `folder` without ever replacing a file: the name
/// itself, else "stem (1).ext", "stem (2).ext", … (O_CREAT | O_EXCL, so that a file appearing
/// meanwhile is never overwritten either). `name` must be a single path component; anything
/// else, "." and ".." are refused with `std::runtime_error`. Writes `bytes` and returns the
/// name used. A failed write removes the partial file and throws with the user's text.
std::string saveWithoutOverwriting(int folder, const std::string& name,
                                   std::span<const std::uint8_t> bytes);

/// Gives the next piece of a file's bytes, valid until the next call; an empty piece ends them.
using FilePieces = std::function<std::span<const std::uint8_t>()>;

/// `bytes` as a single piece.
FilePieces onePiece(std::span<const std::uint8_t> bytes);

/// As above with the bytes given piece by piece (asked for only once the file is created), so
/// that a large file need not be held whole.
std::string saveWithoutOverwriting(int folder, const std::string& name, const FilePieces& next);

/// Writes `name` in the folder open as `folder`, replacing a file of that name, and makes it
/// durable (fsync) before returning. The same checks of `name` and the same cleanup on failure as
/// `saveWithoutOverwriting`.
void writeFileDurably(int folder, const std::string& name, const FilePieces& next);

/// Renames `from` to `name` in the folder open as `folder`, or to "stem (1).ext", … when that
/// exists: never replacing a file. Returns the name used; throws `std::runtime_error` with the
/// user's text.
std::string moveWithoutOverwriting(int folder, const std::string& from, const std::string& name);

/// A text from the network as one printable line: backslash, line breaks, tabs and other
/// control characters written as escapes (\\, \n, \r, \t, \xNN), so that nothing it holds can
/// start a new line or steer the terminal.
std::string printableLine(std::string_view text);

}  // namespace quintarrow
