/*
 * Runs the relay on one thread of its own around a single event loop. The public object builds the
 * inner server, starts that thread and posts stop requests and token changes to the loop, so
 * connection state is touched there only; the counters are atomic because other threads read them.
 * Each accepted socket becomes a peer with its own coroutine, which serves it, takes it out of the
 * rooms and gives its admission back. The thread ends when the loop has no work left or is
 * stopped.
 */
#include "relayserver/RelayServer.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "relayserver/Admission.h"
#include "relayserver/PeerConnection.h"
#include "relayserver/RelayListener.h"
#include "relayserver/RoomStore.h"
#include "relayserver/RoomStoreFactory.h"

namespace quintarrow {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

/// Wires the roles together: the listener hands what admission lets in to a new peer
/// connection, which joins the rooms of the store; stopping reaches them all.
class RelayServer::Server : public std::enable_shared_from_this<RelayServer::Server> {
public:
    Server(asio::io_context& io, const RelayServerOptions& options)
        : m_io(io),
          m_guard(m_io),
          m_options(options),
          m_store(makeRoomStore(io.get_executor(), options)),
          m_admission(options),
          m_listener(m_io, options, m_admission) {}

    std::uint16_t port() const { return m_listener.port(); }
    bool secure() const { return m_listener.tls() != nullptr; }

    // Can't be part of the constructor: `shared_from_this` needs a `shared_ptr` that already owns
    // the object.
    void start() { asio::co_spawn(m_io, listen(shared_from_this()), asio::detached); }

    /// Only on the serving thread.
    void setTokens(const std::string& token, const std::vector<std::string>& tokens) {
        m_admission.setTokens(token, tokens);
    }

    // Runs on the serving thread. With no peers left it sets no timer, so the loop runs dry and
    // the thread ends. Otherwise the guard gives the peers 3 seconds, the 2 of `closeDeadline`
    // plus one, before it stops the loop.
    void shutdown() {
        m_stopping = true;
        m_listener.stop();
        m_store->close();
        if (m_peers.empty()) return;
        for (const auto& peer : m_peers) peer->goAway();
        // Whatever has not closed by then is dropped with the loop.
        m_guard.expires_after(PeerConnection::closeDeadline + std::chrono::seconds(1));
        // Capturing a bare `this` is enough: `RelayServer` holds its share of the server until the
        // thread is joined. A cancelled wait arrives with `ec` set and leaves the loop to finish
        // by itself.
        m_guard.async_wait([this](error_code ec) {
            if (!ec) m_io.stop();
        });
    }

    // Each value is read on its own, so under load the counts need not belong to one moment.
    RelayServer::Counts counts() const {
        auto usage = m_store->usage();
        return {.rejectedUpgrades = m_admission.rejectedUpgrades(),
                .joins = m_joins.load(),
                .envelopesKept = m_envelopesKept.load(),
                .refusedConnections = m_admission.refusedConnections(),
                .failedAccepts = m_listener.failedAccepts(),
                .connections = m_admission.connections(),
                .rooms = usage.rooms,
                .keptEnvelopes = usage.keptEnvelopes,
                .keptBytes = usage.keptBytes,
                .queuedBytes = m_queuedBytes.load(),
                .receivingBytes = m_receivingBytes.load()};
    }

private:
    // Takes the pointer by value so that the coroutine frame owns the server while it accepts. The
    // handler may refer to `self` because it lives in the same frame.
    static asio::awaitable<void> listen(std::shared_ptr<Server> self) {
        // A named handler, not a temporary of the co_await expression: GCC 12 destroys such a
        // temporary twice.
        const RelayListener::Accepted accepted = [&self](tcp::socket socket,
                                                         asio::ip::address from) {
            auto peer = makePeerConnection(std::move(socket), self->m_listener.tls(),
                                           self->m_options.queueByteLimit, self->m_queuedBytes);
            // Registered before its coroutine is spawned, so that `shutdown` finds each peer that
            // has yet to finish.
            self->m_peers.insert(peer);
            asio::co_spawn(self->m_io, serve(self, peer, from), asio::detached);
        };
        co_await self->m_listener.run(accepted);
    }

    // Owns both server and peer through its parameters, which keeps the references in the context
    // valid throughout. One call to `release` answers the listener's successful `admit` for the
    // same address.
    static asio::awaitable<void> serve(std::shared_ptr<Server> self,
                                       std::shared_ptr<PeerConnection> peer,
                                       asio::ip::address from) {
        co_await peer->serve({self->m_io, self->m_admission, *self->m_store, self->m_stopping,
                              self->m_joins, self->m_envelopesKept, self->m_receivingBytes,
                              self->m_options.totalByteLimit,
                              self->m_options.messageProgressDeadline});
        peer->finish(*self->m_store);
        self->m_peers.erase(peer);
        self->m_admission.release(from);
        // The last peer to leave during a stop cancels the guard, so the thread ends at once
        // instead of after the full wait.
        if (self->m_stopping && self->m_peers.empty()) self->m_guard.cancel();
    }

    asio::io_context& m_io;
    asio::steady_timer m_guard;
    RelayServerOptions m_options;
    // Declared before the store and the connections: a connection's queued bytes count here
    // until it goes.
    std::atomic<std::size_t> m_joins{0};
    std::atomic<std::size_t> m_envelopesKept{0};
    std::atomic<std::size_t> m_queuedBytes{0};
    std::atomic<std::size_t> m_receivingBytes{0};
    std::unique_ptr<RoomStore> m_store;
    Admission m_admission;
    // Declared after `m_admission`, to which it keeps a reference, and so destroyed before it.
    RelayListener m_listener;
    bool m_stopping = false;
    std::set<std::shared_ptr<PeerConnection>> m_peers;
};

// Binding happens here on the caller's thread, so its errors reach the caller as exceptions before
// a thread exists.
RelayServer::RelayServer(RelayServerOptions options)
    : m_io(std::make_shared<asio::io_context>(1)),
      m_server(std::make_shared<Server>(*m_io, options)),
      m_port(m_server->port()),
      m_secure(m_server->secure()),
      m_address(options.address) {
    // Must precede the thread: `run` returns immediately when the loop has no work.
    m_server->start();
    m_thread = std::thread([io = m_io] { io->run(); });
}

RelayServer::~RelayServer() { stop(); }

std::string RelayServer::url() const {
    bool ipv6 = m_address.find(':') != std::string::npos;
    return std::string(m_secure ? "wss" : "ws") + "://" +
           (ipv6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port) + "/";
}

// After the join the thread is no longer joinable, so a second call returns at once. Must not be
// called on the serving thread, which would wait for itself.
void RelayServer::stop() noexcept {
    if (!m_thread.joinable()) return;
    try {
        asio::post(*m_io, [server = m_server] { server->shutdown(); });
    } catch (...) {
        // Posting can throw, for example when memory runs out; the loop is then stopped without
        // close frames so that the join still returns.
        m_io->stop();
    }
    m_thread.join();
}

RelayServer::Counts RelayServer::counts() const { return m_server->counts(); }

void RelayServer::replaceTokens(std::vector<std::string> tokens) {
    // `all_of` is true for an empty list, which is therefore refused too. The check runs on the
    // caller's thread; the change itself takes effect once the loop gets to it.
    if (std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.empty(); })) {
        throw std::runtime_error("The relay token is empty.");
    }
    asio::post(*m_io,
               [server = m_server, tokens = std::move(tokens)] { server->setTokens({}, tokens); });
}

}  // namespace quintarrow
