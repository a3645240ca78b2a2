/*
 * Runs a WebSocket relay on one serving thread, where devices gather in rooms and pass each other
 * envelopes. For each accepted socket, `serve` runs `converse`, which handles the optional TLS
 * handshake, the upgrade check and the hello, then loops over incoming envelopes. `join`,
 * `publish` and `leave` change the rooms without suspending and only queue output; a separate
 * `writer` coroutine per connection sends it. Rooms, peers and queues have no locks because only
 * the serving thread touches them once it runs, so `stop` posts `shutdown` there, and the counters
 * are atomic.
 */
#include "devrelay/DevelopmentRelay.h"

#include <openssl/crypto.h>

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

#include "core/EncryptedEnvelope.h"
#include "core/RelayEvent.h"
#include "devrelay/RelayHello.h"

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

// Counted over the whole message, not per frame: 64 * 1024 * 1024 = 67,108,864 bytes still pass,
// one more does not.
constexpr std::size_t envelopeLimit = 64 * 1024 * 1024;
constexpr std::size_t readChunk = 1024 * 1024;
// One budget for everything up to the hello: TLS handshake, HTTP request, upgrade and first
// message share these ten seconds.
constexpr auto helloDeadline = std::chrono::seconds(10);
constexpr auto closeDeadline = std::chrono::seconds(2);
constexpr std::string_view subprotocol = "quintarrow.relay.v1";

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using SecureWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Bytes = std::shared_ptr<const std::string>;

// One queued message. The bytes are shared and immutable, so one envelope can sit in many queues
// and in a room's store without being copied; `binary` separates envelopes from JSON text.
struct Outgoing {
    Bytes bytes;
    bool binary = false;
};

Bytes textMessage(const json::object& object) {
    return std::make_shared<const std::string>(json::serialize(object));
}

json::object deviceObject(const RelayDevice& device) {
    json::object object;
    object["id"] = device.id;
    object["name"] = device.name;
    return object;
}

Bytes presenceMessage(const char* type, const RelayDevice& device) {
    json::object message;
    message["type"] = type;
    message["device"] = deviceObject(device);
    return textMessage(message);
}

Bytes errorMessage(std::string_view text) {
    json::object message;
    message["type"] = "error";
    message["message"] = text;
    return textMessage(message);
}

/// A device's connection as the rooms see it; the WebSocket itself is in `PeerSession`.
class Peer {
public:
    explicit Peer(asio::any_io_executor executor) : m_wake(executor) {}
    virtual ~Peer() = default;

    // Queues a message and wakes the writer. Once closing has begun the message is silently
    // dropped, so callers may still address a peer that is on its way out.
    void enqueue(Bytes bytes, bool binary) {
        if (m_closing) return;
        m_queue.push_back({std::move(bytes), binary});
        m_wake.cancel();
    }

    /// Ends the connection: with a close frame of this status once the WebSocket is open, by
    /// dropping the socket before that.
    void beginClose(std::optional<websocket::close_code> code) {
        // The first call wins. After a bad hello, `converse` asks for a policy-error close and
        // `serve` then calls this again without a code; the second call must not erase the first
        // one's status.
        if (m_closing) return;
        m_closing = true;
        m_closeCode = code;
        // An open connection has a writer, which must send the close frame itself, because a
        // WebSocket stream allows only one write at a time.
        if (m_open) {
            m_wake.cancel();
        } else {
            abort();
        }
    }

    // Drops the socket at once. Reads and writes still pending on it end with an error, which is
    // how the coroutines of this connection learn that it is over.
    virtual void abort() noexcept = 0;

    RelayDevice device;
    std::string room;
    // True between `join` and `leave`; a connection that failed before its hello is thereby never
    // announced as having left.
    bool joined = false;

protected:
    std::deque<Outgoing> m_queue;
    asio::steady_timer m_wake;
    bool m_closing = false;
    // Set once the upgrade has succeeded, just before the writer starts; it decides whether
    // `beginClose` leaves the ending to the writer.
    bool m_open = false;
    std::optional<websocket::close_code> m_closeCode;
};

template <class WebSocket>
class PeerSession final : public Peer {
public:
    template <class... Arguments>
    explicit PeerSession(asio::any_io_executor executor, Arguments&&... arguments)
        : Peer(executor), webSocket(std::forward<Arguments>(arguments)...) {}

    // Closes the TCP layer directly, without a TLS shutdown or a WebSocket close frame.
    void abort() noexcept override { beast::get_lowest_layer(webSocket).close(); }

    void setOpen() { m_open = true; }

    /// Sends the queue in order, one message at a time, until the connection closes.
    static asio::awaitable<void> writer(std::shared_ptr<PeerSession> self) {
        auto& webSocket = self->webSocket;
        while (!self->m_closing) {
            if (self->m_queue.empty()) {
                // The timer never expires by itself; it serves as a signal that `enqueue` and
                // `beginClose` raise by cancelling it. A cancel with nobody waiting is not lost,
                // since the loop checks the flag and the queue again before it sleeps, with no
                // suspension in between.
                self->m_wake.expires_at(asio::steady_timer::time_point::max());
                co_await self->m_wake.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            // Taken out of the queue before the write, so that this local share keeps the bytes
            // alive until the write completes.
            auto message = std::move(self->m_queue.front());
            self->m_queue.pop_front();
            webSocket.binary(message.binary);
            auto [ec, written] = co_await webSocket.async_write(
                asio::buffer(*message.bytes), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // Closing the socket also ends the read that `converse` is waiting in, so `serve`
                // goes on to its cleanup.
                self->m_closing = true;
                self->m_queue.clear();
                self->abort();
                co_return;
            }
        }
        // Messages still waiting when the close begins are discarded, not flushed.
        self->m_queue.clear();
        if (self->m_closeCode) {
            // Bounds the closing handshake, so a client that never answers the close frame cannot
            // hold the connection open.
            beast::get_lowest_layer(webSocket).expires_after(closeDeadline);
            co_await webSocket.async_close(*self->m_closeCode, asio::as_tuple(asio::use_awaitable));
        }
        self->abort();
    }

    WebSocket webSocket;
};

// Names the sender by device identifier instead of by connection, so the envelope can outlive the
// connection that sent it.
struct KeptEnvelope {
    std::string senderDevice;
    Bytes bytes;
};

// `keptBytes` must equal the summed sizes in `kept`; `publish` adjusts both together. A room
// exists while it has members or kept envelopes.
struct Room {
    std::set<std::shared_ptr<Peer>> members;
    std::deque<KeptEnvelope> kept;
    std::size_t keptBytes = 0;
};

// Walks the comma-separated list and compares each trimmed item exactly. For "chat,
// quintarrow.relay.v1" the first item is "chat"; the second loses its leading space and matches.
bool offersSubprotocol(std::string_view header) {
    while (!header.empty()) {
        auto comma = header.find(',');
        auto item = header.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item == subprotocol) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

// Owned jointly by the relay object and by the running coroutines, each of which holds a shared
// pointer for as long as it runs.
class DevelopmentRelay::Server : public std::enable_shared_from_this<DevelopmentRelay::Server> {
public:
    Server(asio::io_context& io, const DevelopmentRelayOptions& options)
        : m_io(io),
          m_acceptor(m_io),
          m_guard(m_io),
          m_expectedAuthorization("Bearer " + options.token),
          m_roomByteLimit(options.roomByteLimit) {
        if (options.token.empty()) throw std::runtime_error("The relay token is empty.");
        // One TLS file without the other is an error, so an incomplete setup cannot quietly fall
        // back to plain WebSocket.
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
        // The chain stops at the first step that fails, which leaves that step's error in `ec` for
        // the message.
        if (m_acceptor.open(endpoint.protocol(), ec) ||
            m_acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
            m_acceptor.bind(endpoint, ec) ||
            m_acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
            throw std::runtime_error("Cannot listen on " + where + " (" + ec.message() + ").");
        }
        // Read back from the socket, because with a requested port of 0 the system has only now
        // chosen one.
        m_port = m_acceptor.local_endpoint().port();
    }

    std::uint16_t port() const { return m_port; }
    bool secure() const { return m_tls.has_value(); }

    // Separate from the constructor because `shared_from_this` works only once a shared pointer
    // owns the server.
    void start() { asio::co_spawn(m_io, acceptLoop(shared_from_this()), asio::detached); }

    void shutdown() {
        // Set before the acceptor closes, so that the accept loop sees it when its pending accept
        // fails.
        m_stopping = true;
        error_code ignored;
        m_acceptor.close(ignored);
        // With no peers, the ending accept loop was the last work, and `run` returns by itself.
        if (m_peers.empty()) return;
        // `beginClose` never changes `m_peers` itself; the entries go later, when each `serve`
        // resumes, so this iteration stays valid.
        for (const auto& peer : m_peers) peer->beginClose(websocket::close_code::going_away);
        // Whatever has not closed by then is dropped with the loop.
        m_guard.expires_after(closeDeadline + std::chrono::seconds(1));
        m_guard.async_wait([this](error_code ec) {
            if (!ec) m_io.stop();
        });
    }

    // Loads each counter separately, so the three values need not belong to the same instant.
    DevelopmentRelay::Counts counts() const {
        return {m_rejectedUpgrades.load(), m_joins.load(), m_envelopesKept.load()};
    }

private:
    static asio::awaitable<void> acceptLoop(std::shared_ptr<Server> self) {
        for (;;) {
            auto [ec, socket] =
                co_await self->m_acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            // Checked before the error: closing the acceptor makes the accept fail, and that
            // failure must end the loop instead of repeating it.
            if (self->m_stopping) co_return;
            if (ec) continue;
            auto executor = socket.get_executor();
            if (self->m_tls) {
                auto peer = std::make_shared<PeerSession<SecureWebSocket>>(
                    executor, std::move(socket), *self->m_tls);
                // Registered before its coroutine is spawned, so `shutdown` can reach the
                // connection from its first moment.
                self->m_peers.insert(peer);
                asio::co_spawn(self->m_io, serve(self, peer), asio::detached);
            } else {
                auto peer =
                    std::make_shared<PeerSession<PlainWebSocket>>(executor, std::move(socket));
                self->m_peers.insert(peer);
                asio::co_spawn(self->m_io, serve(self, peer), asio::detached);
            }
        }
    }

    template <class WebSocket>
    static asio::awaitable<void> serve(std::shared_ptr<Server> self,
                                       std::shared_ptr<PeerSession<WebSocket>> peer) {
        // Every way out of the conversation returns here, so the cleanup below is written once.
        // Leaving comes first so that the room stops queueing to this peer before it closes.
        co_await self->converse(peer);
        self->leave(peer);
        peer->beginClose(std::nullopt);
        self->m_peers.erase(peer);
        // The last peer to go cancels the guard; otherwise the timer would keep the loop running
        // for its full 2 + 1 = 3 seconds.
        if (self->m_stopping && self->m_peers.empty()) self->m_guard.cancel();
    }

    bool authorized(std::string_view header) const {
        // Same length first (the length of a token is no secret), then every byte compared
        // whatever the earlier ones were.
        return header.size() == m_expectedAuthorization.size() &&
               CRYPTO_memcmp(header.data(), m_expectedAuthorization.data(), header.size()) == 0;
    }

    // Answers in plain HTTP while the connection is not yet a WebSocket. A failed write is
    // ignored, since the caller ends the connection either way.
    template <class Stream>
    static asio::awaitable<void> refuse(Stream& stream, unsigned version, http::status status,
                                        std::string_view text) {
        http::response<http::string_body> response{status, version};
        response.set(http::field::server, "Quintarrow development relay");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        if (status == http::status::unauthorized) {
            response.set(http::field::www_authenticate, "Bearer");
        }
        response.keep_alive(false);
        response.body() = std::string(text) + "\n";
        // Must follow the body, because it derives the content length from it.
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

        // The request is read here and not by the WebSocket accept, so that a plain HTTP request
        // or a bad token gets a readable answer.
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
                            "The relay token is missing or wrong.");
            co_return;
        }
        bool echoSubprotocol = offersSubprotocol(request[http::field::sec_websocket_protocol]);
        webSocket.set_option(websocket::stream_base::decorator(
            [echoSubprotocol](websocket::response_type& response) {
                response.set(http::field::server, "Quintarrow development relay");
                // Named only when the client offered it, because a client must fail the connection
                // when the server picks a subprotocol it did not request.
                if (echoSubprotocol) {
                    response.set(http::field::sec_websocket_protocol, subprotocol);
                }
            }));
        // Sizes are checked message by message below, so that an envelope over the limit gets
        // an `error` answer instead of a dropped connection.
        webSocket.read_message_max(0);
        auto [acceptError] =
            co_await webSocket.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (acceptError || m_stopping) co_return;
        // Precedes the writer's start: from here on, `beginClose` relies on the writer to end the
        // connection.
        peer->setOpen();
        asio::co_spawn(m_io, PeerSession<WebSocket>::writer(peer), asio::detached);

        std::string message;
        bool tooBig = false;
        // Collects one whole message into `message`, or sets `tooBig`. An oversized message is
        // still read to its end, so that the next call starts at a message boundary.
        auto readMessage = [&]() -> asio::awaitable<error_code> {
            message.clear();
            tooBig = false;
            beast::flat_buffer chunk;
            do {
                auto [ec, size] = co_await webSocket.async_read_some(
                    chunk, readChunk, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return ec;
                // With 67,108,000 bytes collected, a chunk of 1,000 makes 67,109,000, above
                // 67,108,864, so the message is given up. The swap releases its memory, which
                // `clear` would keep.
                if (!tooBig && message.size() + chunk.size() > envelopeLimit) {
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
        if (co_await readMessage() || m_stopping) co_return;
        // An oversized or binary first message counts as no hello and gets the same policy-error
        // close as a malformed one.
        auto hello = tooBig || !webSocket.got_text() ? std::nullopt : readRelayHello(message);
        if (!hello) {
            peer->beginClose(websocket::close_code::policy_error);
            co_return;
        }
        // The socket deadline must go before the WebSocket's own timeouts take over, or it would
        // cut the connection ten seconds after it began.
        lowest.expires_never();
        webSocket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        join(peer, hello->first, hello->second);

        for (;;) {
            if (co_await readMessage() || m_stopping) co_return;
            if (webSocket.got_text()) continue;  // nothing but hello is spoken in text
            if (tooBig) {
                peer->enqueue(errorMessage("The envelope is larger than 64 MiB."), false);
                continue;
            }
            publish(peer, std::move(message));
            message = std::string();
        }
    }

    // Runs without suspending, so no `publish` can slip in between: the new device gets an
    // envelope either from the kept ones or live, not twice. The order matters too: the welcome is
    // queued first, and the peer is inserted only after the others are listed and told, so it
    // never sees itself.
    void join(const std::shared_ptr<Peer>& peer, const std::string& roomID, RelayDevice device) {
        auto& room = m_rooms[roomID];
        peer->device = std::move(device);
        peer->room = roomID;
        peer->joined = true;
        json::array peers;
        for (const auto& member : room.members) peers.push_back(deviceObject(member->device));
        json::object welcome;
        welcome["type"] = "welcome";
        welcome["peers"] = std::move(peers);
        peer->enqueue(textMessage(welcome), false);
        auto joined = presenceMessage("peer-joined", peer->device);
        for (const auto& member : room.members) member->enqueue(joined, false);
        room.members.insert(peer);
        for (const auto& kept : room.kept) {
            // Compares device identifiers, so a device that reconnects does not get back what it
            // sent earlier.
            if (kept.senderDevice != peer->device.id) peer->enqueue(kept.bytes, true);
        }
        ++m_joins;
    }

    void leave(const std::shared_ptr<Peer>& peer) {
        if (!peer->joined) return;
        peer->joined = false;
        auto found = m_rooms.find(peer->room);
        if (found == m_rooms.end()) return;
        auto& room = found->second;
        room.members.erase(peer);
        auto left = presenceMessage("peer-left", peer->device);
        for (const auto& member : room.members) member->enqueue(left, false);
        // A room with kept envelopes stays even without members, so that later devices can still
        // collect them.
        if (room.members.empty() && room.kept.empty()) m_rooms.erase(found);
    }

    // Parses the envelope only to learn its identifier for the ack; the received bytes are kept
    // and forwarded unchanged. Unreadable input gets an `error` and the connection goes on.
    void publish(const std::shared_ptr<Peer>& peer, std::string message) {
        std::string id;
        try {
            id = EncryptedEnvelope::fromBinary(
                     {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()})
                     .id;
        } catch (const std::exception&) {
            peer->enqueue(errorMessage("The envelope could not be read."), false);
            return;
        }
        auto& room = m_rooms[peer->room];
        auto bytes = std::make_shared<const std::string>(std::move(message));
        room.kept.push_back({peer->device.id, bytes});
        room.keptBytes += bytes->size();
        // The newest envelope stays even when it alone exceeds the bound, so that an ack always
        // means that the envelope is kept.
        while (room.keptBytes > m_roomByteLimit && room.kept.size() > 1) {
            room.keptBytes -= room.kept.front().bytes->size();
            room.kept.pop_front();
        }
        ++m_envelopesKept;
        for (const auto& member : room.members) {
            // Compares connections, so a second connection of the same device does receive the
            // envelope.
            if (member != peer) member->enqueue(bytes, true);
        }
        json::object ack;
        ack["type"] = "ack";
        ack["id"] = id;
        peer->enqueue(textMessage(ack), false);
    }

    asio::io_context& m_io;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_guard;
    std::optional<ssl::context> m_tls;
    // The complete expected header value, scheme included, so a missing header fails the length
    // comparison.
    std::string m_expectedAuthorization;
    std::size_t m_roomByteLimit;
    std::uint16_t m_port = 0;
    // A plain bool suffices, because `shutdown` runs on the same thread as the coroutines that
    // read it.
    bool m_stopping = false;
    std::set<std::shared_ptr<Peer>> m_peers;
    std::map<std::string, Room> m_rooms;
    std::atomic<std::size_t> m_rejectedUpgrades{0};
    std::atomic<std::size_t> m_joins{0};
    std::atomic<std::size_t> m_envelopesKept{0};
};

// Binding and loading the certificate happen while the members are built, so their errors reach
// the caller before any thread exists. `start` comes before the thread because `run` returns at
// once when it finds no work.
DevelopmentRelay::DevelopmentRelay(DevelopmentRelayOptions options)
    : m_io(std::make_shared<asio::io_context>(1)),
      m_server(std::make_shared<Server>(*m_io, options)),
      m_port(m_server->port()),
      m_secure(m_server->secure()),
      m_address(options.address) {
    m_server->start();
    m_thread = std::thread([io = m_io] { io->run(); });
}

DevelopmentRelay::~DevelopmentRelay() { stop(); }

std::string DevelopmentRelay::url() const {
    bool ipv6 = m_address.find(':') != std::string::npos;
    return std::string(m_secure ? "wss" : "ws") + "://" +
           (ipv6 ? "[" + m_address + "]" : m_address) + ":" + std::to_string(m_port) + "/";
}

void DevelopmentRelay::stop() noexcept {
    // After the first stop the thread is no longer joinable, which makes further calls, such as
    // the destructor's, return here.
    if (!m_thread.joinable()) return;
    try {
        asio::post(*m_io, [server = m_server] { server->shutdown(); });
    } catch (...) {
        // If the shutdown cannot be posted, the loop is halted outright and connections end
        // without a close frame, but the join below still returns.
        m_io->stop();
    }
    m_thread.join();
}

DevelopmentRelay::Counts DevelopmentRelay::counts() const { return m_server->counts(); }

}  // namespace quintarrow
