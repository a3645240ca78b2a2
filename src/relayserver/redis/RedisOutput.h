#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quintarrow {

/// Commands in the form Redis reads (RESP arrays of bulk strings), waiting to be written in
/// order. Short arguments are copied; long ones are written from where they are, so that a large
/// envelope's pieces reach the socket without a copy of their own, and what is written leaves
/// the queue without moving what is not.
class RedisOutput {
public:
    /// Arguments at least this long are referred to rather than copied, when they can be kept.
    static constexpr std::size_t referredSize = 64 * 1024;

    /// Queues one command. Long arguments are referred to when `keep` holds them, else copied.
    void add(std::span<const std::string_view> arguments, std::shared_ptr<const void> keep);
    bool empty() const { return m_chunks.empty(); }
    /// The bytes to write next, in order, as at most `out.size()` buffers; returns how many.
    std::size_t next(std::span<iovec> out) const;
    /// Drops the first `written` bytes, which the socket took.
    void written(std::size_t written);

private:
    struct Chunk {
        /// Bytes of its own, or else `referred`, which `keep` holds.
        std::string owned;
        std::string_view referred;
        std::shared_ptr<const void> keep;

        std::string_view bytes() const { return keep ? referred : std::string_view(owned); }
    };
    /// The chunk that copied bytes go to.
    std::string& ownedTail();

    std::deque<Chunk> m_chunks;
    /// Bytes of the first chunk already written.
    std::size_t m_offset = 0;
};

}  // namespace quintarrow
