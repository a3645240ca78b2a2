#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quintarrow {

/// Asks the system to back the 2 MiB-aligned part of a large buffer with huge pages. Given
/// before the buffer is first written, it turns thousands of page faults per 32 MiB into a
/// few; only advice, so a system without transparent huge pages simply ignores it.
void adviseHugePages(void* data, std::size_t size) noexcept;

/// Hands the whole pages of `bytes` back to the system; they read as zeros afterwards. Only
/// advice: where it is not taken, the pages stay until the buffer is freed.
void releasePages(std::span<std::uint8_t> bytes) noexcept;

}  // namespace quintarrow
