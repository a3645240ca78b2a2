#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/MemoryAdvice.h"

namespace quintarrow {

/// The bytes of one message, held in pieces of at most `pieceSize` as they arrived, so that
/// a large message is never copied into, or grown as, one block: growing a block by doubling
/// holds the old and the new one at once. Written out as a buffer sequence.
///
/// A message may also be handed on before its bytes are here (`filling`): its writers send the
/// pieces that came, and wait for the rest.
class MessageBytes {
public:
    static constexpr std::size_t pieceSize = 1024 * 1024;

    MessageBytes() = default;
    /// A message of one piece, whatever its size.
    explicit MessageBytes(std::string whole);
    // Its pieces are views into it: it stays where it was made.
    MessageBytes(const MessageBytes&) = delete;
    MessageBytes& operator=(const MessageBytes&) = delete;
    /// A message of `pieceCount` pieces and `size` bytes in all, which come later by `fill`,
    /// all of them whole pieces but the last. Until then `size()` is the size it will have, and
    /// `pieces()` those that came.
    static std::shared_ptr<MessageBytes> filling(std::size_t size, std::size_t pieceCount);

    /// Adds bytes at the end, filling the last piece before starting another. The first piece
    /// grows as needed, so that a small message holds little more than its size; the others
    /// are whole pieces in blocks of huge pages, as a filling message's.
    void append(std::string_view bytes);

    /// The message that arrived is complete: the room its last block did not need is given
    /// back.
    void done() noexcept;

    /// Copies in the next piece of a filling message. One that does not fit the announced size
    /// or count fails it: half a message, or a longer one, is never whole.
    void fill(std::string_view piece);
    /// The rest of a filling message will not come.
    void failFilling();
    /// Every byte is here: always, but for a filling message until its last piece.
    bool whole() const noexcept { return !m_filling; }
    /// A filling message whose rest will not come.
    bool failed() const noexcept { return m_filling && m_filling->failed; }
    /// Calls `then` once, when a filling message next grows, becomes whole or fails; at once
    /// for one that is whole or failed.
    void whenGrown(std::function<void()> then) const;

    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    const std::vector<std::string_view>& pieces() const noexcept { return m_views; }
    /// The bytes held, counting room not (yet) used.
    std::size_t capacity() const noexcept;

    /// The first `count` bytes (all of them when there are fewer).
    std::string prefix(std::size_t count) const;
    /// Every byte in one string: for small messages and tests.
    std::string joined() const;
    /// The pieces from `first` on, to write with one call.
    std::vector<boost::asio::const_buffer> buffers(std::size_t first = 0) const;

    friend bool operator==(const MessageBytes& bytes, std::string_view text);

private:
    struct Filling {
        std::size_t pieceCount = 0;
        std::size_t filledSize = 0;
        bool failed = false;
        std::vector<std::function<void()>> waiters;
    };
    void wakeWaiters();
    /// Where the next whole piece of a message that arrives goes.
    char* nextBlockPiece();

    /// The first piece of a message that arrived, or the one it was made of.
    std::string m_first;
    /// The other pieces of a message that arrived, two to a block; or a filling message's
    /// bytes, in one block of the announced size. Blocks are mapped up front in huge pages
    /// where the system has them: fresh memory written a page at a time costs a fault per
    /// page.
    std::vector<UninitializedBlock> m_blocks;
    /// Pieces still free in the last block of a message that arrives.
    std::size_t m_blockRoom = 0;
    /// Where the last piece of a message that arrives is.
    char* m_lastPiece = nullptr;
    /// Of the last block, given back by `done`.
    std::size_t m_released = 0;
    /// Where every piece is.
    std::vector<std::string_view> m_views;
    std::size_t m_size = 0;
    /// Set while the message is filling, or failed to.
    std::unique_ptr<Filling> m_filling;
};

/// One message as it goes out to any number of connections: shared, never copied.
using SharedBytes = std::shared_ptr<const MessageBytes>;

inline SharedBytes sharedBytes(std::string bytes) {
    return std::make_shared<const MessageBytes>(std::move(bytes));
}

}  // namespace quintarrow
