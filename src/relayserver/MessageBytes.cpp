/*
 * Stores a message as a list of views over memory it owns: a string for the first piece and blocks
 * for the rest, or one block for a message announced ahead of its bytes. An arriving message is
 * built by `append` and ended with `done`; an announced one starts in `filling`, grows by `fill`,
 * and wakes its waiters on each step until it is whole or failed. Readers walk the views, so these
 * must follow whenever the memory behind them moves or grows.
 */
#include "relayserver/MessageBytes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace quintarrow {

MessageBytes::MessageBytes(std::string whole) : m_first(std::move(whole)), m_size(m_first.size()) {
    // The view is taken from the member, not from the argument, since a short string's characters
    // may move with it. An empty message has no pieces.
    if (!m_first.empty()) m_views.emplace_back(m_first);
}

std::shared_ptr<MessageBytes> MessageBytes::filling(std::size_t size, std::size_t pieceCount) {
    auto bytes = std::make_shared<MessageBytes>();
    bytes->m_size = size;
    auto& block = bytes->m_blocks.emplace_back(size);
    prefaultPages(block.data(), size);
    bytes->m_views.reserve(pieceCount);
    bytes->m_filling = std::make_unique<Filling>();
    bytes->m_filling->pieceCount = pieceCount;
    // With no pieces to come, no `fill` could ever complete it, so it counts as failed from the
    // start.
    bytes->m_filling->failed = pieceCount == 0;
    return bytes;
}

// Pieces must come in order, as each is placed right after the bytes before it. For 2.5 MiB in 3
// pieces, two of 1 MiB and then one of 0.5 MiB are accepted; a second piece of 0.5 MiB, or a third
// of 0.4 MiB, fails the message.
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
    char* place = reinterpret_cast<char*>(m_blocks.front().data()) + at;
    std::copy(piece.begin(), piece.end(), place);
    // The view is added after the copy, so a listed piece has all its bytes.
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
    // The list is moved out first, because a waiter may call `whenGrown` again from inside its
    // call and must then wait for the next step, not this one.
    auto waiters = std::move(m_filling->waiters);
    m_filling->waiters.clear();
    // Cleared before the waiters run, so that they already see the message as whole after its last
    // piece.
    if (!m_filling->failed && m_views.size() == m_filling->pieceCount) m_filling.reset();
    for (auto& waiter : waiters) waiter();
}

void MessageBytes::append(std::string_view bytes) {
    m_size += bytes.size();
    if (m_views.size() <= 1 && !bytes.empty()) {
        // A small message's only piece is no larger than it, and grows by doubling up to a
        // whole piece: one read in two steps is not given a whole piece.
        const std::size_t taken =
            std::min(pieceSize - std::min(pieceSize, m_first.size()), bytes.size());
        // With 128 bytes in a capacity of 128, 100 more need 228, and the new string reserves 256,
        // the larger of 228 and twice 128.
        if (m_first.size() + taken > m_first.capacity()) {
            // A string asked to grow may take twice what it had: a new one takes what it asks.
            std::string grown;
            grown.reserve(
                std::min(pieceSize, std::max(m_first.size() + taken, 2 * m_first.capacity())));
            grown.append(m_first);
            m_first.swap(grown);
        }
        m_first.append(bytes.substr(0, taken));
        bytes.remove_prefix(taken);
        if (m_views.empty()) m_views.emplace_back();
        // The string may have moved to a new buffer and has grown, so its view is taken afresh.
        m_views.front() = m_first;
    }
    // Bytes are left here only once the first piece is full, so the last view is either full,
    // which starts a new piece, or lies at `m_lastPiece`.
    while (!bytes.empty()) {
        if (m_views.back().size() >= pieceSize) {
            m_lastPiece = nextBlockPiece();
            m_views.emplace_back(m_lastPiece, 0);
        }
        auto& last = m_views.back();
        const std::size_t taken = std::min(pieceSize - last.size(), bytes.size());
        std::copy_n(bytes.data(), taken, m_lastPiece + last.size());
        last = std::string_view(m_lastPiece, last.size() + taken);
        bytes.remove_prefix(taken);
    }
}

char* MessageBytes::nextBlockPiece() {
    // Two pieces make one huge page.
    constexpr std::size_t piecesPerBlock = 2;
    if (m_blockRoom == 0) {
        auto& block = m_blocks.emplace_back(piecesPerBlock * pieceSize);
        prefaultPages(block.data(), block.size());
        m_blockRoom = piecesPerBlock;
    }
    // The first call on a new block gives offset 0 and leaves room for one piece; the second gives
    // offset `pieceSize` and leaves none, so the next call adds a block.
    const std::size_t used = piecesPerBlock - m_blockRoom--;
    return reinterpret_cast<char*>(m_blocks.back().data()) + used * pieceSize;
}

void MessageBytes::done() noexcept {
    // A message of one piece has no block to trim, a filling one has a block of its exact size,
    // and a second call must not release the same pages again.
    if (m_filling || m_lastPiece == nullptr || m_released > 0) return;
    auto& block = m_blocks.back();
    auto* end = reinterpret_cast<std::uint8_t*>(m_lastPiece) + m_views.back().size();
    // For a message of 1 MiB and 300 KiB, the 2 MiB block holds 300 KiB, and the 1748 KiB after
    // them are offered back.
    const auto unused = block.size() - static_cast<std::size_t>(end - block.data());
    m_released = releasePages({end, unused});
}

std::size_t MessageBytes::capacity() const noexcept {
    std::size_t held = m_first.capacity();
    for (const auto& block : m_blocks) held += block.size();
    return held - m_released;
}

// Of a filling message, this gives no more than the bytes that have come.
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

// The buffers point into this message, which must live until the write that uses them is over. A
// `first` at or past the last piece gives an empty list.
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
    // Equal sizes also keep `remove_prefix` within the text, as the pieces never add up to more
    // than `size()`.
    if (bytes.size() != text.size()) return false;
    for (const auto& piece : bytes.pieces()) {
        if (text.substr(0, piece.size()) != piece) return false;
        text.remove_prefix(piece.size());
    }
    return true;
}

}  // namespace quintarrow
