#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace quintarrow {

/// Asks the system to back the 2 MiB-aligned part of a large buffer with huge pages. Given
/// before the buffer is first written, it turns thousands of page faults per 32 MiB into a
/// few; only advice, so a system without transparent huge pages simply ignores it.
void adviseHugePages(void* data, std::size_t size) noexcept;

/// Maps in the whole pages of a fresh buffer about to be written, in one system call rather than
/// a fault per page, which costs tens of microseconds on some virtual machines. Only advice: a
/// kernel without it (before Linux 5.14) leaves the pages to fault as they are written.
void prefaultPages(void* data, std::size_t size) noexcept;

/// Hands the whole pages of `bytes` back to the system; they read as zeros afterwards. Only
/// advice: where it is not taken, the pages stay until the buffer is freed. Gives the bytes
/// handed back.
std::size_t releasePages(std::span<std::uint8_t> bytes) noexcept;

/// A block of bytes left uninitialised, for a buffer that is written before it is read. From
/// 2 MiB on it starts on a 2 MiB boundary with huge pages advised, so that its first writes
/// fault in a few huge pages instead of hundreds of small ones (each zeroed by the kernel
/// either way). Throws `std::bad_alloc`.
class UninitializedBlock {
public:
    explicit UninitializedBlock(std::size_t size);

    std::uint8_t* data() const { return m_data.get(); }
    std::size_t size() const { return m_size; }

private:
    struct Free {
        void operator()(std::uint8_t* data) const noexcept { std::free(data); }
    };
    std::unique_ptr<std::uint8_t, Free> m_data;
    std::size_t m_size;
};

}  // namespace quintarrow
