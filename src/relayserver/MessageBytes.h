#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quintarrow {

/// The bytes of one message, held in pieces of at most `pieceSize` as they arrived, so that
/// a large message is never copied into, or grown as, one block: growing a block by doubling
/// holds the old and the new one at once. Written out as a buffer sequence.
class MessageBytes {
public:
    static constexpr std::size_t pieceSize = 1024 * 1024;

    MessageBytes() = default;
    /// A message of one piece, whatever its size.
    explicit MessageBytes(std::string whole);

    /// Adds bytes at the end, filling the last piece before starting another.
    void append(std::string_view bytes);
    /// Adds a piece as it is, after the others.
    void appendPiece(std::string piece);

    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    const std::vector<std::string>& pieces() const noexcept { return m_pieces; }

    /// The first `count` bytes (all of them when there are fewer).
    std::string prefix(std::size_t count) const;
    /// Every byte in one string: for small messages and tests.
    std::string joined() const;
    /// The pieces, to write with one call.
    std::vector<boost::asio::const_buffer> buffers() const;

    friend bool operator==(const MessageBytes& bytes, std::string_view text);

private:
    std::vector<std::string> m_pieces;
    std::size_t m_size = 0;
};

/// One message as it goes out to any number of connections: shared, never copied.
using SharedBytes = std::shared_ptr<const MessageBytes>;

inline SharedBytes sharedBytes(std::string bytes) {
    return std::make_shared<const MessageBytes>(std::move(bytes));
}

}  // namespace quintarrow
