/*
 * Runs a small WebSocket relay on a loopback port that the system picks, with one background
 * thread driving a shared io_context. The accept loop numbers sockets from 0 and spawns a
 * coroutine per socket, which completes the upgrade, reads one message, sends a fixed welcome and
 * then plays the script. The coroutines share the script read-only; the connection count is atomic
 * because the owner reads it from another thread.
 */
#include "app/ScriptedRelayServer.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace quintarrow::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const RelayScript> script,
                            std::size_t index,
                            std::shared_ptr<std::atomic<std::size_t>> connections) {
    websocket::stream<tcp::socket> webSocket(std::move(socket));
    webSocket.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(beast::http::field::sec_websocket_protocol, "quintarrow.relay.v1");
    }));
    auto [acceptError] = co_await webSocket.async_accept(asio::as_tuple(asio::use_awaitable));
    if (acceptError) co_return;
    // Counted after the upgrade succeeded, so a failed handshake leaves connections() unchanged.
    ++*connections;
    beast::flat_buffer hello;
    auto [readError, size] =
        co_await webSocket.async_read(hello, asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    webSocket.text(true);
    co_await webSocket.async_write(
        asio::buffer(std::string_view(
            R"({"type":"welcome","peers":[{"id":"test-sender","name":"Test phone"}]})")),
        asio::use_awaitable);
    webSocket.binary(true);
    // Without fragmentation a message goes out as one frame. With it the write buffer bounds each
    // frame: 10 000 bytes at 4096 take at least three.
    webSocket.auto_fragment(script->frameBytes != 0);
    if (script->frameBytes != 0) webSocket.write_buffer_bytes(script->frameBytes);
    for (const auto& message : script->messages) {
        co_await webSocket.async_write(asio::buffer(message), asio::use_awaitable);
    }
    auto& raw = webSocket.next_layer();
    if (script->invalidFrame) {
        // FIN + text, unmasked, two bytes that are not UTF-8.
        static constexpr std::array<std::uint8_t, 4> frame{0x81, 0x02, 0xff, 0xfe};
        // Written to the socket beneath the stream, which would otherwise wrap these bytes in a
        // frame of its own.
        co_await asio::async_write(raw, asio::buffer(frame), asio::use_awaitable);
    }
    // The index counts accepted sockets, not finished upgrades.
    if (script->dropFirstConnection && index == 0) {
        raw.close();
        co_return;
    }
    // Reads and ignores whatever comes (a close frame, pings) until the client goes away.
    std::array<char, 4096> ignored{};
    for (;;) {
        auto [ec, n] = co_await raw.async_read_some(asio::buffer(ignored),
                                                    asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, std::shared_ptr<const RelayScript> script,
                             std::shared_ptr<std::atomic<std::size_t>> connections) {
    for (std::size_t index = 0;; ++index) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(),
                       serve(std::move(socket), script, index, connections), asio::detached);
    }
}

}  // namespace

ScriptedRelayServer::ScriptedRelayServer(RelayScript script)
    : m_io(std::make_shared<asio::io_context>()),
      m_connections(std::make_shared<std::atomic<std::size_t>>(0)) {
    // Bound and read back before the thread starts, so url() is valid once the constructor
    // returns.
    auto acceptor = std::make_shared<tcp::acceptor>(
        *m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    m_port = acceptor->local_endpoint().port();
    // co_spawn keeps the lambda's captures while the loop runs; accept() needs that, as it takes
    // the acceptor by reference.
    asio::co_spawn(
        *m_io,
        [acceptor, script = std::make_shared<const RelayScript>(std::move(script)),
         connections = m_connections]() -> asio::awaitable<void> {
            co_await accept(*acceptor, script, connections);
        },
        asio::detached);
    m_thread = std::thread([io = m_io] { io->run(); });
}

ScriptedRelayServer::~ScriptedRelayServer() {
    // stop() makes run() return although coroutines still wait. Joining first would block for
    // good.
    m_io->stop();
    m_thread.join();
}

std::string ScriptedRelayServer::url() const {
    return "ws://127.0.0.1:" + std::to_string(m_port) + "/";
}

}  // namespace quintarrow::test
