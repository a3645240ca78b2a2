/*
 * Passes memory advice for a buffer to `madvise`, limited to the aligned blocks that lie wholly
 * inside it.
 */
#include "core/MemoryAdvice.h"

#include <sys/mman.h>
#include <unistd.h>

namespace quintarrow {
namespace {

void advise(void* data, std::size_t size, std::uintptr_t alignment, int advice) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // The start is rounded up and the end down, so neighbouring data is never touched. With
    // 4096-byte pages, 10000 bytes at address 5000 give 8192 to 12288; a buffer without a whole
    // block gives nothing.
    const std::uintptr_t first = (start + alignment - 1) / alignment * alignment;
    const std::uintptr_t last = (start + size) / alignment * alignment;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void adviseHugePages(void* data, std::size_t size) noexcept {
    constexpr std::uintptr_t hugePageSize = 2 * 1024 * 1024;
    advise(data, size, hugePageSize, MADV_HUGEPAGE);
}

void releasePages(std::span<std::uint8_t> bytes) noexcept {
    static const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    advise(bytes.data(), bytes.size(), pageSize, MADV_DONTNEED);
}

}  // namespace quintarrow
