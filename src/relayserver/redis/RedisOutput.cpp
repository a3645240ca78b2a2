/*
 * Queues commands as byte chunks, lends the front of the queue out as iovecs and drops what was
 * taken. Those buffers point into the chunks, so they must be used before the next `add` or
 * `written`, either of which may move or free the bytes.
 */
#include "relayserver/redis/RedisOutput.h"

namespace quintarrow {

std::string& RedisOutput::ownedTail() {
    if (m_chunks.empty() || m_chunks.back().keep) m_chunks.emplace_back();
    return m_chunks.back().owned;
}

void RedisOutput::add(std::span<const std::string_view> arguments,
                      std::shared_ptr<const void> keep) {
    std::string* tail = &ownedTail();
    tail->append("*").append(std::to_string(arguments.size())).append("\r\n");
    for (const auto& argument : arguments) {
        tail->append("$").append(std::to_string(argument.size())).append("\r\n");
        if (keep && argument.size() >= referredSize) {
            // A 100000-byte argument leaves three chunks: copied text ending in its length line,
            // this view, and a new one starting with "\r\n". `tail` is fetched again because
            // copied bytes must follow the view.
            m_chunks.push_back({{}, argument, keep});
            tail = &ownedTail();
        } else {
            tail->append(argument);
        }
        tail->append("\r\n");
    }
}

std::size_t RedisOutput::next(std::span<iovec> out) const {
    std::size_t count = 0;
    for (auto chunk = m_chunks.begin(); chunk != m_chunks.end() && count < out.size(); ++chunk) {
        auto bytes = chunk->bytes();
        if (chunk == m_chunks.begin()) bytes.remove_prefix(m_offset);
        // iovec's base is not const; the bytes are only read.
        out[count++] = {const_cast<char*>(bytes.data()), bytes.size()};
    }
    return count;
}

void RedisOutput::written(std::size_t written) {
    while (written > 0 && !m_chunks.empty()) {
        const std::size_t left = m_chunks.front().bytes().size() - m_offset;
        // With chunks of 10 and 20 bytes and an offset of 4, 8 written bytes finish the first and
        // leave an offset of 2.
        if (written < left) {
            m_offset += written;
            return;
        }
        written -= left;
        m_chunks.pop_front();
        m_offset = 0;
    }
}

}  // namespace quintarrow
