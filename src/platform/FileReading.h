#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quintarrow {

/// Reads the whole content of the file at `path` with plain reads (never a memory map, which a
/// file shrinking under it would turn into a crash), but never more than `limit + 1` bytes.
/// Nothing when the file cannot be opened or read (missing, a folder, no permission, a socket)
/// or holds more than `limit` bytes; a regular file is refused by its size before anything is
/// read, and a pipe or device that keeps delivering is refused after `limit + 1` bytes. Asks
/// the system not to keep what was read in its cache. Blocks; call it off the main thread.
/// Any thread.
std::optional<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& path,
                                                       std::size_t limit);

}  // namespace quintarrow
