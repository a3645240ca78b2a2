#include "relayserver/RelayServer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "protocol/EncryptedEnvelope.h"
#include "protocol/RelayEvent.h"
#include "protocol/RelayMessages.h"
#include "relayserver/RoomStoreFactory.h"

namespace quintarrow {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t readChunk = 1024 * 1024;
constexpr auto helloDeadline = std::chrono::seconds(10);
constexpr auto closeDeadline = std::chrono::seconds(2);
constexpr auto acceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto acceptBackoffMost = std::chrono::milliseconds(1000);

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using SecureWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Outgoing {
    SharedBytes bytes;
    bool binary = false;
    /// Counts against the queue bound: everything but a joining device's backlog.
    bool bounded = true;
};

/// A device's connection as the rooms see it; the WebSocket itself is in `PeerSession`.
class Peer : public RoomMember, public std::enable_shared_from_this<Peer> {
public:
    Peer(asio::any_io_executor executor, std::size_t queueByteLimit,
         std::atomic<std::size_t>& queuedTotal)
        : m_wake(executor),
          m_abortTimer(executor),
          m_queueByteLimit(queueByteLimit),
          m_queuedTotal(queuedTotal) {}
    ~Peer() override { m_queuedTotal -= m_queuedBytes + m_backlogBytes; }

    const std::string& room() const override { return m_room; }
    const RelayDevice& device() const override { return m_device; }
    bool receives() const override { return m_receives; }

    /// Queues a message. A reader that falls more than the queue bound behind gets an `error`
    /// and a close instead, and what was queued for it is freed at once.
    void send(SharedBytes bytes, bool binary) override {
        if (m_closing) return;
        if (m_queuedBytes + bytes->size() > m_queueByteLimit) {
            drop(sharedBytes(errorMessage(relay_text::fellBehind)));
            return;
        }
        enqueue({std::move(bytes), binary, true});
    }

    void sendKept(SharedBytes bytes) override {
        if (m_closing) return;
        enqueue({std::move(bytes), true, false});
    }

    void drop(SharedBytes error) override {
        if (m_closing) return;
        clearQueue();
        m_farewell = std::move(error);
        beginClose(websocket::close_code::try_again_later);
    }

    /// Ends the connection: with a close frame of this status once the WebSocket is open (and
    /// by dropping the socket should the device not take it in time), by dropping the socket
    /// before that.
    void beginClose(std::optional<websocket::close_code> code) {
        if (m_closing) return;
        m_closing = true;
        m_closeCode = code;
        if (m_open) {
            m_wake.cancel();
            m_abortTimer.expires_after(closeDeadline);
            m_abortTimer.async_wait([weak = weak_from_this()](error_code ec) {
                if (auto self = weak.lock(); self && !ec) self->abort();
            });
        } else {
            abort();
        }
    }

    virtual void abort() noexcept = 0;

    void joinAs(std::string room, RelayDevice device, bool receives) {
        m_room = std::move(room);
        m_device = std::move(device);
        m_receives = receives;
        joined = true;
    }

    bool joined = false;

protected:
    void enqueue(Outgoing message) {
        (message.bounded ? m_queuedBytes : m_backlogBytes) += message.bytes->size();
        m_queuedTotal += message.bytes->size();
        m_queue.push_back(std::move(message));
        m_wake.cancel();
    }
    void removed(const Outgoing& message) {
        (message.bounded ? m_queuedBytes : m_backlogBytes) -= message.bytes->size();
        m_queuedTotal -= message.bytes->size();
    }

    void clearQueue() {
        for (const auto& message : m_queue) removed(message);
        m_queue.clear();
    }

    std::deque<Outgoing> m_queue;
    asio::steady_timer m_wake;
    asio::steady_timer m_abortTimer;
    bool m_closing = false;
    bool m_open = false;
    std::optional<websocket::close_code> m_closeCode;
    SharedBytes m_farewell;

private:
    std::size_t m_queueByteLimit;
    std::size_t m_queuedBytes = 0;
    /// Kept envelopes queued for a device that joined: the room's bound limits these.
    std::size_t m_backlogBytes = 0;
    std::atomic<std::size_t>& m_queuedTotal;
    std::string m_room;
    RelayDevice m_device;
    bool m_receives = true;
};

template <class WebSocket>
class PeerSession final : public Peer {
public:
    template <class... Arguments>
    explicit PeerSession(asio::any_io_executor executor, std::size_t queueByteLimit,
                         std::atomic<std::size_t>& queuedTotal, Arguments&&... arguments)
        : Peer(executor, queueByteLimit, queuedTotal),
          webSocket(std::forward<Arguments>(arguments)...) {}

    void abort() noexcept override { beast::get_lowest_layer(webSocket).close(); }

    void setOpen() { m_open = true; }

    /// Sends the queue in order, one message at a time, until the connection closes. A message
    /// counts against the queue bound until it is written.
    static asio::awaitable<void> writer(std::shared_ptr<PeerSession> self) {
        auto& webSocket = self->webSocket;
        while (!self->m_closing) {
            if (self->m_queue.empty()) {
                self->m_wake.expires_at(asio::steady_timer::time_point::max());
                co_await self->m_wake.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            auto message = std::move(self->m_queue.front());
            self->m_queue.pop_front();
            webSocket.binary(message.binary);
            auto [ec, written] = co_await webSocket.async_write(
                asio::buffer(*message.bytes), asio::as_tuple(asio::use_awaitable));
            self->removed(message);
            if (ec) {
                self->m_closing = true;
                self->clearQueue();
                self->abort();
                co_return;
            }
        }
        self->clearQueue();
        if (self->m_farewell) {
            webSocket.binary(false);
            auto [ec, written] = co_await webSocket.async_write(
                asio::buffer(*self->m_farewell), asio::as_tuple(asio::use_awaitable));
            if (ec) self->m_closeCode.reset();
        }
        if (self->m_closeCode) {
            co_await webSocket.async_close(*self->m_closeCode, asio::as_tuple(asio::use_awaitable));
        }
        self->abort();
    }

    WebSocket webSocket;
};

bool offersSubprotocol(std::string_view header) {
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = header.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item == relaySubprotocol) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

class RelayServer::Server : public std::enable_shared_from_this<RelayServer::Server> {
public:
    Server(asio::io_context& io, const RelayServerOptions& options)
        : m_io(io),
          m_acceptor(m_io),
          m_guard(m_io),
          m_acceptBackoff(m_io),
          m_options(options),
          m_store(makeRoomStore(io.get_executor(), options)) {
        setTokens(options.token, options.tokens);
        if (!options.certificateFile.empty() || !options.keyFile.empty()) {
            if (options.certificateFile.empty() || options.keyFile.empty()) {
                throw std::runtime_error("TLS needs both a certificate and a key.");
            }
            try {
                m_tls.emplace(ssl::context::tls_server);
                m_tls->use_certificate_chain_file(options.certificateFile.string());
                m_tls->use_private_key_file(options.keyFile.string(), ssl::context::pem);
                SSL_CTX_set_min_proto_version(m_tls->native_handle(), TLS1_2_VERSION);
            } catch (const boost::system::system_error& error) {
                throw std::runtime_error("The TLS certificate or key could not be loaded (" +
                                         error.code().message() + ").");
            }
        }
        error_code ec;
        auto address = asio::ip::make_address(options.address, ec);
        if (ec) throw std::runtime_error("\"" + options.address + "\" is not an IP address.");
        tcp::endpoint endpoint(address, options.port);
        auto where = options.address + ":" + std::to_string(options.port);
        if (m_acceptor.open(endpoint.protocol(), ec) ||
            m_acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
            m_acceptor.bind(endpoint, ec) ||
            m_acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
            throw std::runtime_error("Cannot listen on " + where + " (" + ec.message() + ").");
        }
        m_port = m_acceptor.local_endpoint().port();
    }

    std::uint16_t port() const { return m_port; }
    bool secure() const { return m_tls.has_value(); }

    void start() { asio::co_spawn(m_io, acceptLoop(shared_from_this()), asio::detached); }

    /// Only on the serving thread.
    void setTokens(const std::string& token, const std::vector<std::string>& tokens) {
        std::vector<std::string> expected;
        if (!token.empty()) expected.push_back("Bearer " + token);
        for (const auto& more : tokens) {
            if (!more.empty()) expected.push_back("Bearer " + more);
        }
        if (expected.empty()) throw std::runtime_error("The relay token is empty.");
        m_expectedAuthorizations = std::move(expected);
    }

    void shutdown() {
        m_stopping = true;
        error_code ignored;
        m_acceptor.close(ignored);
        m_acceptBackoff.cancel();
        m_store->close();
        if (m_peers.empty()) return;
        for (const auto& peer : m_peers) peer->beginClose(websocket::close_code::going_away);
        // Whatever has not closed by then is dropped with the loop.
        m_guard.expires_after(closeDeadline + std::chrono::seconds(1));
        m_guard.async_wait([this](error_code ec) {
            if (!ec) m_io.stop();
        });
    }

    RelayServer::Counts counts() const {
        auto usage = m_store->usage();
        return {.rejectedUpgrades = m_rejectedUpgrades.load(),
                .joins = m_joins.load(),
                .envelopesKept = m_envelopesKept.load(),
                .refusedConnections = m_refusedConnections.load(),
                .failedAccepts = m_failedAccepts.load(),
                .connections = m_connections.load(),
                .rooms = usage.rooms,
                .keptEnvelopes = usage.keptEnvelopes,
                .keptBytes = usage.keptBytes,
                .queuedBytes = m_queuedBytes.load()};
    }

private:
    static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self) {
        auto backoff = std::chrono::milliseconds(0);
        for (;;) {
            auto [ec, socket] =
                co_await self->m_acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (self->m_stopping) co_return;
            if (ec) {
                // Out of descriptors or memory the pending connection stays queued and the next
                // accept fails at once: wait instead of spinning, longer while it lasts.
                ++self->m_failedAccepts;
                backoff = std::clamp(backoff * 2, acceptBackoffFirst, acceptBackoffMost);
                self->m_acceptBackoff.expires_after(backoff);
                co_await self->m_acceptBackoff.async_wait(asio::as_tuple(asio::use_awaitable));
                if (self->m_stopping) co_return;
                continue;
            }
            backoff = std::chrono::milliseconds(0);
            auto remote = socket.remote_endpoint(ec);
            if (ec) continue;
            auto address = remote.address();
            auto& fromAddress = self->m_connectionsFrom[address];
            if (self->m_peers.size() >= self->m_options.maxConnections ||
                fromAddress >= self->m_options.maxConnectionsPerAddress) {
                // Closed unread: the cheapest answer to a flood.
                if (fromAddress == 0) self->m_connectionsFrom.erase(address);
                ++self->m_refusedConnections;
                continue;
            }
            ++fromAddress;
            auto executor = socket.get_executor();
            if (self->m_tls) {
                auto peer = std::make_shared<PeerSession<SecureWebSocket>>(
                    executor, self->m_options.queueByteLimit, self->m_queuedBytes,
                    std::move(socket), *self->m_tls);
                self->m_peers.insert(peer);
                asio::co_spawn(self->m_io, serve(self, peer, address), asio::detached);
            } else {
                auto peer = std::make_shared<PeerSession<PlainWebSocket>>(
                    executor, self->m_options.queueByteLimit, self->m_queuedBytes,
                    std::move(socket));
                self->m_peers.insert(peer);
                asio::co_spawn(self->m_io, serve(self, peer, address), asio::detached);
            }
            self->m_connections = self->m_peers.size();
        }
    }

    template <class WebSocket>
    static asio::awaitable<void> serve(std::shared_ptr<Server> self,
                                       std::shared_ptr<PeerSession<WebSocket>> peer,
                                       asio::ip::address address) {
        co_await self->converse(peer);
        if (peer->joined) self->m_store->leave(peer);
        peer->beginClose(std::nullopt);
        self->m_peers.erase(peer);
        self->m_connections = self->m_peers.size();
        if (auto from = self->m_connectionsFrom.find(address);
            from != self->m_connectionsFrom.end() && --from->second == 0) {
            self->m_connectionsFrom.erase(from);
        }
        if (self->m_stopping && self->m_peers.empty()) self->m_guard.cancel();
    }

    bool authorized(std::string_view header) const {
        // Same length first (the length of a token is no secret), then every byte compared
        // whatever the earlier ones were, and every token tried whichever matched.
        bool matched = false;
        for (const auto& expected : m_expectedAuthorizations) {
            matched |= header.size() == expected.size() &&
                       CRYPTO_memcmp(header.data(), expected.data(), header.size()) == 0;
        }
        return matched;
    }

    template <class Stream>
    static asio::awaitable<void> refuse(Stream& stream, unsigned version, http::status status,
                                        std::string_view text) {
        http::response<http::string_body> response{status, version};
        response.set(http::field::server, "Quintarrow relay");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        if (status == http::status::unauthorized) {
            response.set(http::field::www_authenticate, "Bearer");
        }
        response.keep_alive(false);
        response.body() = std::string(text) + "\n";
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    }

    template <class WebSocket>
    asio::awaitable<void> converse(std::shared_ptr<PeerSession<WebSocket>> peer) {
        auto& webSocket = peer->webSocket;
        auto& lowest = beast::get_lowest_layer(webSocket);
        lowest.expires_after(helloDeadline);
        if constexpr (std::is_same_v<WebSocket, SecureWebSocket>) {
            auto [ec] = co_await webSocket.next_layer().async_handshake(
                ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }

        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        auto [readError, read] = co_await http::async_read(webSocket.next_layer(), buffer, parser,
                                                           asio::as_tuple(asio::use_awaitable));
        if (readError || m_stopping) co_return;
        const auto& request = parser.get();
        if (!websocket::is_upgrade(request)) {
            co_await refuse(webSocket.next_layer(), request.version(), http::status::bad_request,
                            "This is a Quintarrow relay; connect with WebSocket.");
            co_return;
        }
        if (!authorized(request[http::field::authorization])) {
            ++m_rejectedUpgrades;
            co_await refuse(webSocket.next_layer(), request.version(), http::status::unauthorized,
                            relay_text::tokenMissingOrWrong);
            co_return;
        }
        bool echoSubprotocol = offersSubprotocol(request[http::field::sec_websocket_protocol]);
        webSocket.set_option(websocket::stream_base::decorator(
            [echoSubprotocol](websocket::response_type& response) {
                response.set(http::field::server, "Quintarrow relay");
                if (echoSubprotocol) {
                    response.set(http::field::sec_websocket_protocol, relaySubprotocol);
                }
            }));
        // Sizes are checked message by message below, so that an envelope over the limit gets
        // an `error` answer instead of a dropped connection.
        webSocket.read_message_max(0);
        auto [acceptError] =
            co_await webSocket.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (acceptError || m_stopping) co_return;
        peer->setOpen();
        asio::co_spawn(m_io, PeerSession<WebSocket>::writer(peer), asio::detached);

        std::string message;
        bool tooBig = false;
        auto readMessage = [&](std::size_t limit) -> asio::awaitable<error_code> {
            message.clear();
            tooBig = false;
            beast::flat_buffer chunk;
            do {
                auto [ec, size] = co_await webSocket.async_read_some(
                    chunk, readChunk, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return ec;
                if (!tooBig && message.size() + chunk.size() > limit) {
                    tooBig = true;
                    std::string().swap(message);
                }
                if (!tooBig) {
                    message.append(static_cast<const char*>(chunk.data().data()), chunk.size());
                }
                chunk.consume(chunk.size());
            } while (!webSocket.is_message_done());
            co_return error_code{};
        };

        // The first message must be hello, within the deadline that started at the connection.
        if (co_await readMessage(relayHelloLimit) || m_stopping) co_return;
        auto hello = tooBig || !webSocket.got_text() ? std::nullopt : readRelayHello(message);
        if (!hello) {
            peer->beginClose(websocket::close_code::policy_error);
            co_return;
        }
        lowest.expires_never();
        webSocket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        peer->joinAs(std::move(hello->room), std::move(hello->device), hello->receives);
        ++m_joins;
        m_store->join(peer);

        for (;;) {
            if (co_await readMessage(relayMessageLimit) || m_stopping) co_return;
            if (webSocket.got_text()) continue;  // nothing but hello is spoken in text
            if (tooBig) {
                peer->send(sharedBytes(errorMessage(relay_text::envelopeTooLarge)), false);
                continue;
            }
            publish(peer, std::move(message));
            message = std::string();
        }
    }

    void publish(const std::shared_ptr<Peer>& peer, std::string message) {
        PublishedEnvelope envelope;
        try {
            auto header = EncryptedEnvelope::fromBinary(
                {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
            envelope.id = std::move(header.id);
            envelope.expiresAt = header.expiresAt;
        } catch (const std::exception&) {
            peer->send(sharedBytes(errorMessage(relay_text::envelopeUnreadable)), false);
            return;
        }
        envelope.bytes = std::make_shared<const std::string>(std::move(message));
        ++m_envelopesKept;
        m_store->publish(peer, std::move(envelope));
    }

    asio::io_context& m_io;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_guard;
    asio::steady_timer m_acceptBackoff;
    std::optional<ssl::context> m_tls;
    RelayServerOptions m_options;
    std::unique_ptr<RoomStore> m_store;
    std::vector<std::string> m_expectedAuthorizations;
    std::uint16_t m_port = 0;
    bool m_stopping = false;
    std::set<std::shared_ptr<Peer>> m_peers;
    std::map<asio::ip::address, std::size_t> m_connectionsFrom;
    std::atomic<std::size_t> m_rejectedUpgrades{0};
    std::atomic<std::size_t> m_joins{0};
    std::atomic<std::size_t> m_envelopesKept{0};
    std::atomic<std::size_t> m_refusedConnections{0};
    std::atomic<std::size_t> m_failedAccepts{0};
    std::atomic<std::size_t> m_connections{0};
    std::atomic<std::size_t> m_queuedBytes{0};
};

RelayServer::RelayServer(RelayServerOptions options)
    : m_io(std::make_shared<asio::io_context>(1)),
      m_server(std::make_shared<Server>(*m_io, options)),
      m_port(m_server->port()),
      m_secure(m_server->secure()),
      m_address(options.address) {
    m_server->start();
    m_thread = std::thread([io = m_io] { io->run(); });
}

RelayServer::~RelayServer() { stop(); }

std::string RelayServer::url() const {
    bool ipv6 = m_address.find(':') != std::string::npos;
    return std::string(m_secure ? "wss" : "ws") + "://" +
           (ipv6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port) + "/";
}

void RelayServer::stop() noexcept {
    if (!m_thread.joinable()) return;
    try {
        asio::post(*m_io, [server = m_server] { server->shutdown(); });
    } catch (...) {
        m_io->stop();
    }
    m_thread.join();
}

RelayServer::Counts RelayServer::counts() const { return m_server->counts(); }

void RelayServer::replaceTokens(std::vector<std::string> tokens) {
    if (std::all_of(tokens.begin(), tokens.end(), [](const auto& t) { return t.empty(); })) {
        throw std::runtime_error("The relay token is empty.");
    }
    asio::post(*m_io,
               [server = m_server, tokens = std::move(tokens)] { server->setTokens({}, tokens); });
}

}  // namespace quintarrow
