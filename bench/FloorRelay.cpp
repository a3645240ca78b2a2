// The floor of the relay benchmarks: a WebSocket forwarder that does nothing else. It answers a
// hello with an empty welcome and passes each binary message to the other connections of the
// same room, as one frame from one shared buffer, without Nagle's delay. No tokens, no keeping,
// no bounds.
//
//   quintarrow_floor_relay [PORT]    (0 picks one; it says "listening on ws://127.0.0.1:PORT/")
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "protocol/RelayMessages.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

struct Connection;
// Connections by the room named in their hello. There is no lock because a single thread runs the
// io_context; running it on more threads would need one.
std::map<std::string, std::set<std::shared_ptr<Connection>>> rooms;

struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket socket)
        : webSocket(std::move(socket)), wake(webSocket.get_executor()) {}

    // Only queues the message and wakes the writer, so callers never wait for a slow receiver.
    void send(std::shared_ptr<const std::string> message, bool binary) {
        queue.push_back({std::move(message), binary});
        // Ends the writer's wait. If the writer is in the middle of a write, nothing is waiting
        // and this does nothing, but the writer looks at the queue again before it sleeps.
        wake.cancel();
    }

    websocket::stream<beast::tcp_stream> webSocket;
    asio::steady_timer wake;
    std::deque<std::pair<std::shared_ptr<const std::string>, bool>> queue;
    bool open = true;
};

// The one place that writes messages after the handshake, because a Beast stream allows only one
// async_write at a time. The shared_ptr parameter keeps the connection alive while the coroutine
// is suspended.
asio::awaitable<void> writer(std::shared_ptr<Connection> connection) {
    while (connection->open) {
        if (connection->queue.empty()) {
            // The timer serves as a signal: it never expires in practice, so the wait ends by
            // cancel. The wait's error is ignored, and the loop checks open and the queue again.
            connection->wake.expires_at(asio::steady_timer::time_point::max());
            co_await connection->wake.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Taken off the queue before the write suspends, since send may push meanwhile. The local
        // shared_ptr keeps the bytes alive until the write is done.
        auto [message, binary] = std::move(connection->queue.front());
        connection->queue.pop_front();
        connection->webSocket.binary(binary);
        auto [ec, written] = co_await connection->webSocket.async_write(
            asio::buffer(*message), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    auto& webSocket = connection->webSocket;
    // As any WebSocket server does for small messages (Node's ws does too).
    webSocket.next_layer().socket().set_option(tcp::no_delay(true));
    // Zero lifts Beast's default limit of 16 MiB, which a 32 MiB envelope would exceed.
    webSocket.read_message_max(0);
    webSocket.auto_fragment(false);
    auto [acceptError] = co_await webSocket.async_accept(asio::as_tuple(asio::use_awaitable));
    if (acceptError) co_return;
    beast::flat_buffer buffer;
    auto [helloError, helloSize] =
        co_await webSocket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (helloError) co_return;
    const auto hello = quintarrow::readRelayHello(beast::buffers_to_string(buffer.data()));
    if (!hello) co_return;
    // async_read appends to the buffer, so what was handled must be consumed or it would lead the
    // next message.
    buffer.consume(buffer.size());
    // The reference stays valid across the suspensions below, because adding other rooms does not
    // move a std::map's elements.
    auto& room = rooms[hello->room];
    room.insert(connection);
    asio::co_spawn(webSocket.get_executor(), writer(connection), asio::detached);
    // Nothing suspends between the insert and this send, so the welcome is queued ahead of any
    // forwarded message.
    connection->send(std::make_shared<const std::string>(quintarrow::welcomeMessage({})), false);
    for (;;) {
        auto [ec, size] =
            co_await webSocket.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (webSocket.got_binary()) {
            auto message =
                std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
            // The loop has no co_await, so the room cannot change while it is walked.
            for (const auto& other : room) {
                if (other != connection) other->send(message, true);
            }
        }
        buffer.consume(buffer.size());
    }
    // Must come before the cancel: the woken writer tests open, and would go back to sleep if it
    // were still true.
    connection->open = false;
    connection->wake.cancel();
    room.erase(connection);
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(),
                       serve(std::make_shared<Connection>(std::move(socket))), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    asio::io_context io(1);
    const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
    std::printf("Floor relay listening on ws://127.0.0.1:%u/\n",
                unsigned(acceptor.local_endpoint().port()));
    // Needed when stdout is a pipe, where the line would otherwise stay in the buffer while
    // io.run() keeps going and a waiting parent would not see the port.
    std::fflush(stdout);
    asio::co_spawn(io, listen(std::move(acceptor)), asio::detached);
    io.run();
}
