#include "relayserver/MessageBytes.h"

#include <algorithm>
#include <utility>

namespace quintarrow {

MessageBytes::MessageBytes(std::string whole) : m_size(whole.size()) {
    if (!whole.empty()) m_pieces.push_back(std::move(whole));
    viewPieces(0);
}

std::shared_ptr<MessageBytes> MessageBytes::filling(std::size_t size, std::size_t pieceCount) {
    auto bytes = std::make_shared<MessageBytes>();
    bytes->m_size = size;
    bytes->m_block.emplace(size);
    prefaultPages(bytes->m_block->data(), size);
    bytes->m_views.reserve(pieceCount);
    bytes->m_filling = std::make_unique<Filling>();
    bytes->m_filling->pieceCount = pieceCount;
    bytes->m_filling->failed = pieceCount == 0;
    return bytes;
}

void MessageBytes::fill(std::string_view piece) {
    if (!m_filling || m_filling->failed) return;
    auto& filling = *m_filling;
    const std::size_t at = filling.filledSize;
    filling.filledSize += piece.size();
    const bool last = m_views.size() + 1 == filling.pieceCount;
    // Every piece but the last is a whole one, as `append` makes them.
    if (piece.empty() || (!last && piece.size() != pieceSize) || filling.filledSize > m_size ||
        (last && filling.filledSize != m_size)) {
        failFilling();
        return;
    }
    char* place = reinterpret_cast<char*>(m_block->data()) + at;
    std::copy(piece.begin(), piece.end(), place);
    m_views.emplace_back(place, piece.size());
    wakeWaiters();
}

void MessageBytes::failFilling() {
    if (!m_filling || m_filling->failed) return;
    m_filling->failed = true;
    wakeWaiters();
}

void MessageBytes::whenGrown(std::function<void()> then) const {
    if (whole() || failed()) {
        then();
        return;
    }
    m_filling->waiters.push_back(std::move(then));
}

void MessageBytes::wakeWaiters() {
    auto waiters = std::move(m_filling->waiters);
    m_filling->waiters.clear();
    if (!m_filling->failed && m_views.size() == m_filling->pieceCount) m_filling.reset();
    for (auto& waiter : waiters) waiter();
}

void MessageBytes::append(std::string_view bytes) {
    m_size += bytes.size();
    // A piece grown, or the vector of pieces (which holds short ones in place) moved, changes
    // where the bytes are.
    const std::size_t grown = m_pieces.empty() ? 0 : m_pieces.size() - 1;
    const std::size_t slots = m_pieces.capacity();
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
    viewPieces(m_pieces.capacity() == slots ? grown : 0);
}

void MessageBytes::appendPiece(std::string piece) {
    m_size += piece.size();
    if (piece.empty()) return;
    const std::size_t slots = m_pieces.capacity();
    m_pieces.push_back(std::move(piece));
    viewPieces(m_pieces.capacity() == slots ? m_pieces.size() - 1 : 0);
}

void MessageBytes::viewPieces(std::size_t first) {
    m_views.resize(first);
    for (std::size_t i = first; i < m_pieces.size(); ++i) m_views.emplace_back(m_pieces[i]);
}

std::size_t MessageBytes::capacity() const noexcept {
    if (m_block) return m_block->size();
    std::size_t held = 0;
    for (const auto& piece : m_pieces) held += piece.capacity();
    return held;
}

std::string MessageBytes::prefix(std::size_t count) const {
    std::string out;
    out.reserve(std::min(count, m_size));
    for (const auto piece : m_views) {
        if (out.size() >= count) break;
        out.append(piece.substr(0, count - out.size()));
    }
    return out;
}

std::string MessageBytes::joined() const { return prefix(m_size); }

std::vector<boost::asio::const_buffer> MessageBytes::buffers(std::size_t first) const {
    std::vector<boost::asio::const_buffer> out;
    if (first >= m_views.size()) return out;
    out.reserve(m_views.size() - first);
    for (std::size_t i = first; i < m_views.size(); ++i) {
        out.emplace_back(m_views[i].data(), m_views[i].size());
    }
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
