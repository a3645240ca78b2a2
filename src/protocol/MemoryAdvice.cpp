/*
 * Applies paging advice to the whole pages inside a buffer, and allocates blocks laid out so that
 * huge pages can back them.
 */
#include "protocol/MemoryAdvice.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace quintarrow {
namespace {

/// The bytes advised: the whole `alignment`-sized units within.
std::size_t advise(void* data, std::size_t size, std::uintptr_t alignment, int advice) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // Rounds inward, so that neighbouring data on a shared page is not touched, which matters when
    // pages are dropped. With 4096, a start of 5000 and a size of 10000 give 8192 to 12288.
    const std::uintptr_t first = (start + alignment - 1) / alignment * alignment;
    const std::uintptr_t last = (start + size) / alignment * alignment;
    if (last <= first || ::madvise(reinterpret_cast<void*>(first), last - first, advice) != 0) {
        return 0;
    }
    return last - first;
}

std::uintptr_t pageSize() noexcept {
    static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

constexpr std::size_t hugePageSize = 2 * 1024 * 1024;

void adviseHugePages(void* data, std::size_t size) noexcept {
    advise(data, size, hugePageSize, MADV_HUGEPAGE);
}

void prefaultPages(void* data, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
    advise(data, size, pageSize(), MADV_POPULATE_WRITE);
#else
    static_cast<void>(data);
    static_cast<void>(size);
#endif
}

std::size_t releasePages(std::span<std::uint8_t> bytes) noexcept {
    return advise(bytes.data(), bytes.size(), pageSize(), MADV_DONTNEED);
}

UninitializedBlock::UninitializedBlock(std::size_t size) : m_size(size) {
    void* data = nullptr;
    if (size >= hugePageSize) {
        // `std::aligned_alloc` wants a multiple of the alignment, so 3 MiB takes 4 MiB, while
        // `m_size` keeps the size asked for.
        const std::size_t whole = (size + hugePageSize - 1) / hugePageSize * hugePageSize;
        data = std::aligned_alloc(hugePageSize, whole);
        if (data != nullptr) adviseHugePages(data, whole);
    } else {
        // `malloc(0)` may return null, which would be mistaken for a failure below.
        data = std::malloc(size == 0 ? 1 : size);
    }
    if (data == nullptr) throw std::bad_alloc();
    m_data.reset(static_cast<std::uint8_t*>(data));
}

}  // namespace quintarrow
