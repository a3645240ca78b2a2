#include "relayserver/MessageBytes.h"

#include <algorithm>
#include <utility>

namespace quintarrow {

MessageBytes::MessageBytes(std::string whole) : m_size(whole.size()) {
    if (!whole.empty()) m_pieces.push_back(std::move(whole));
}

void MessageBytes::append(std::string_view bytes) {
    m_size += bytes.size();
    while (!bytes.empty()) {
        if (m_pieces.empty() || m_pieces.back().size() >= pieceSize) {
            m_pieces.emplace_back();
            // A small message's only piece is no larger than it; later pieces are full ones.
            m_pieces.back().reserve(m_pieces.size() == 1 ? bytes.size() : pieceSize);
        }
        std::string& last = m_pieces.back();
        const std::size_t room = pieceSize - std::min(pieceSize, last.size());
        const std::size_t taken = std::min(room, bytes.size());
        // Grows by doubling up to a whole piece: a small message read in two steps is not
        // given a whole piece.
        if (last.size() + taken > last.capacity()) {
            last.reserve(std::min(pieceSize, std::max(last.size() + taken, 2 * last.capacity())));
        }
        last.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
    }
}

void MessageBytes::appendPiece(std::string piece) {
    m_size += piece.size();
    if (!piece.empty()) m_pieces.push_back(std::move(piece));
}

std::string MessageBytes::prefix(std::size_t count) const {
    std::string out;
    out.reserve(std::min(count, m_size));
    for (const auto& piece : m_pieces) {
        if (out.size() >= count) break;
        out.append(piece, 0, std::min(piece.size(), count - out.size()));
    }
    return out;
}

std::string MessageBytes::joined() const { return prefix(m_size); }

std::vector<boost::asio::const_buffer> MessageBytes::buffers() const {
    std::vector<boost::asio::const_buffer> out;
    out.reserve(m_pieces.size());
    for (const auto& piece : m_pieces) out.emplace_back(piece.data(), piece.size());
    return out;
}

bool operator==(const MessageBytes& bytes, std::string_view text) {
    if (bytes.size() != text.size()) return false;
    for (const auto& piece : bytes.pieces()) {
        if (text.substr(0, piece.size()) != piece) return false;
        text.remove_prefix(piece.size());
    }
    return true;
}

}  // namespace quintarrow
