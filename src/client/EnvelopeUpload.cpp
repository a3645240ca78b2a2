#include "client/EnvelopeUpload.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <span>

#include "protocol/MemoryAdvice.h"

namespace quintarrow {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// An envelope is written in parts of this size, each a frame or more of one message, so that
// progress can be told as it goes.
constexpr std::size_t envelopePartBytes = 1024 * 1024;

asio::awaitable<std::size_t> makePart(EnvelopeSealing& sealing, std::span<std::uint8_t> part) {
    co_return sealing.next(part);
}

}  // namespace

// A sealed message is made into two buffers in turn: one is written while the next part is
// made into the other.
asio::awaitable<error_code> writeEnvelopeInParts(RelaySession& session,
                                                 const SealedEnvelope& envelope,
                                                 asio::any_io_executor pool,
                                                 const UploadProgressHandler& progress) {
    const std::size_t total = envelope.size();
    std::size_t sent = 0;
    auto wrote = [&](std::size_t count) {
        sent += count;
        if (progress) progress(UploadProgress{sent, total});
    };
    if (!envelope.sealing) {
        while (sent < total) {
            const std::size_t count = std::min(envelopePartBytes, total - sent);
            const auto* data = envelope.message.data() + sent;
            if (auto ec = co_await session.writePart(sent + count == total,
                                                     asio::const_buffer(data, count))) {
                co_return ec;
            }
            wrote(count);
        }
        co_return error_code{};
    }
    EnvelopeSealing& sealing = *envelope.sealing;
    const std::size_t partSize = std::min(envelopePartBytes, total);
    const UninitializedBlock block(2 * partSize);
    const std::array<std::span<std::uint8_t>, 2> parts{
        std::span(block.data(), partSize), std::span(block.data() + partSize, partSize)};
    std::size_t made = sealing.next(parts[0]);
    for (std::size_t current = 0; sent < total; current ^= 1) {
        // A message made as it is written can be written once only.
        if (made == 0) co_return asio::error::invalid_argument;
        const asio::const_buffer part(parts[current].data(), made);
        if (sent + made == total) {
            if (auto ec = co_await session.writePart(true, part)) co_return ec;
            wrote(made);
            break;
        }
        auto [ec, following] = co_await (
            session.writePart(false, part) &&
            asio::co_spawn(pool, makePart(sealing, parts[current ^ 1]), asio::use_awaitable));
        if (ec) co_return ec;
        wrote(made);
        made = following;
    }
    co_return error_code{};
}

}  // namespace quintarrow
