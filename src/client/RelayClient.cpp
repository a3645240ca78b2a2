#include "client/RelayClient.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <utility>

#include "client/Mailbox.h"
#include "protocol/MemoryAdvice.h"
#include "protocol/RelayAddress.h"
#include "protocol/RelayMessages.h"

namespace quintarrow {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t writeBufferBytes = 256 * 1024;
// An envelope is written in parts of this size, each a frame or more of one message, so that
// progress can be told as it goes.
constexpr std::size_t envelopePartBytes = 1024 * 1024;
// An envelope's binary form starts with its magic and its header's length.
constexpr std::size_t envelopeStartSize = 8;
// How much of a message's body is made ready (and zeroed) for one read at most.
constexpr std::size_t bodyReadStep = 1024 * 1024;
// Connecting, the TLS and WebSocket handshakes and the relay's welcome share this deadline.
constexpr auto welcomeDeadline = std::chrono::seconds(10);
// disconnect() waits this long for the relay's answer to its close frame, then drops the socket.
constexpr auto closeDeadline = std::chrono::seconds(1);
// A close the relay started or a failure of the connection (an invalid frame) gets this long
// for the close handshake before the socket is dropped and the client reconnects.
constexpr auto closeHandshakeDeadline = std::chrono::seconds(3);
// How often a closing connection is looked at; Beast has no bound of its own on the close
// handshake that follows a failed read.
constexpr auto closeWatchInterval = std::chrono::seconds(1);
// Without a message for half of this, the client pings; without one for all of it (a pong
// counts), the connection is taken for dead.
constexpr auto idleDeadline = std::chrono::seconds(60);

using Strand = asio::strand<asio::any_io_executor>;
using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using SecureWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

RelayHello helloFor(const RelayConfiguration& configuration) {
    return {configuration.roomID,
            {configuration.deviceID, configuration.deviceName},
            configuration.receive};
}

/// One WebSocket connection, plain or over TLS. Used only on the client's strand.
class Session {
public:
    virtual ~Session() = default;
    /// Writes one text message (the hello).
    virtual asio::awaitable<error_code> writeText(asio::const_buffer message) = 0;
    /// Writes one part of a binary message, as a frame or more; `last` ends the message.
    virtual asio::awaitable<error_code> writePart(bool last, asio::const_buffer part) = 0;
    /// Closes with a close frame when the WebSocket is open, within a short deadline, and then
    /// drops the socket in any case.
    virtual asio::awaitable<void> close() = 0;
    /// Drops the socket at once; every operation under way ends with an error.
    virtual void abort() noexcept = 0;
    /// Drops the socket after `deadline` unless `abort()` came first; bounds a close that
    /// waits for a relay that never answers.
    virtual void abortAfter(std::chrono::steady_clock::duration deadline) = 0;
};

template <class WebSocket>
class WebSocketSession final : public Session,
                               public std::enable_shared_from_this<WebSocketSession<WebSocket>> {
public:
    template <class... Arguments>
    explicit WebSocketSession(Strand strand, Arguments&&... arguments)
        : m_webSocket(strand, std::forward<Arguments>(arguments)...),
          m_deadline(strand),
          m_closeWatch(strand) {}

    WebSocket& webSocket() { return m_webSocket; }
    void setOpen() { m_open = true; }

    asio::awaitable<error_code> writeText(asio::const_buffer message) override {
        m_webSocket.binary(false);
        auto [ec, written] =
            co_await m_webSocket.async_write(message, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<error_code> writePart(bool last, asio::const_buffer part) override {
        m_webSocket.binary(true);
        do {
            auto [ec, count] = co_await m_webSocket.async_write_some(
                last, part, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return ec;
            part += count;
        } while (part.size() > 0);
        co_return error_code{};
    }

    asio::awaitable<void> close() override {
        if (m_open) {
            beast::get_lowest_layer(m_webSocket).expires_after(closeDeadline);
            co_await m_webSocket.async_close(websocket::close_code::normal,
                                             asio::as_tuple(asio::use_awaitable));
        }
        abort();
    }

    void abort() noexcept override {
        m_aborted = true;
        m_deadline.cancel();
        m_closeWatch.cancel();
        beast::get_lowest_layer(m_webSocket).close();
    }

    void abortAfter(std::chrono::steady_clock::duration deadline) override {
        if (m_aborted) return;
        m_deadline.expires_after(deadline);
        m_deadline.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec) self->abort();
        });
    }

    /// While the connection lives, drops it when it has been closing for longer than
    /// `closeHandshakeDeadline`: after an invalid frame or the relay's close frame, Beast
    /// answers and then waits for the relay to end the TCP connection, without a bound.
    static asio::awaitable<void> watchClose(std::shared_ptr<WebSocketSession> self) {
        std::chrono::steady_clock::duration closingFor{};
        while (!self->m_aborted) {
            self->m_closeWatch.expires_after(closeWatchInterval);
            co_await self->m_closeWatch.async_wait(asio::as_tuple(asio::use_awaitable));
            if (self->m_aborted) break;
            closingFor =
                self->m_webSocket.is_open() ? closingFor.zero() : closingFor + closeWatchInterval;
            if (closingFor >= closeHandshakeDeadline) self->abort();
        }
    }

private:
    WebSocket m_webSocket;
    asio::steady_timer m_deadline;
    asio::steady_timer m_closeWatch;
    bool m_open = false;
    bool m_aborted = false;
};

/// One message from the relay. A text message is whole in `head`. A binary message that starts
/// like an envelope is split: its first part (magic, length, header) in `head`, the rest in
/// `body`, which becomes the envelope's ciphertext as it is; any other binary message is whole
/// in `head`. Each message has buffers of its own, freed once it has been handled, so that one
/// large envelope does not leave its size behind.
struct IncomingMessage {
    bool text = false;
    bool split = false;
    beast::flat_buffer head;
    std::vector<std::uint8_t> body;
};

/// Reads the next message into `message`.
template <class WebSocket>
asio::awaitable<error_code> readMessage(WebSocket& webSocket, IncomingMessage& message) {
    auto& head = message.head;
    std::size_t wanted = envelopeStartSize;
    std::optional<std::size_t> headSize;
    do {
        // 0 lets Beast choose how much; a binary message's first part is read to its end only.
        const std::size_t limit = message.text ? 0 : wanted - head.size();
        auto [ec, size] =
            co_await webSocket.async_read_some(head, limit, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        message.text = webSocket.got_text();
        if (!message.text && !headSize && head.size() >= envelopeStartSize) {
            headSize = EncryptedEnvelope::headSize(
                {static_cast<const std::uint8_t*>(head.cdata().data()), head.size()});
            // Not an envelope: read whole, for the reader to refuse.
            wanted = headSize.value_or(std::numeric_limits<std::size_t>::max());
        }
    } while (!webSocket.is_message_done() && (message.text || head.size() < wanted));
    message.split = headSize && head.size() == *headSize;
    if (!message.split) co_return error_code{};

    // The ciphertext goes straight into the vector that the envelope keeps. Its room grows
    // to what the current frame still holds (a whole message sent as one frame takes one
    // allocation) and at least doubles; only the bytes about to be read are ever touched.
    auto& body = message.body;
    std::size_t filled = 0;
    while (!webSocket.is_message_done()) {
        if (filled == body.size()) {
            const std::size_t frameLeft = webSocket.read_size_hint(bodyReadStep);
            if (filled + frameLeft > body.capacity()) {
                body.reserve(std::max(filled + frameLeft, 2 * body.capacity()));
                adviseHugePages(body.data() + filled, body.capacity() - filled);
            }
            body.resize(filled + std::min(body.capacity() - filled, bodyReadStep));
        }
        auto [ec, size] = co_await webSocket.async_read_some(
            asio::buffer(body.data() + filled, body.size() - filled),
            asio::as_tuple(asio::use_awaitable));
        filled += size;
        if (ec) co_return ec;
    }
    body.resize(filled);
    co_return error_code{};
}

struct AttemptResult {
    enum class Kind { transient, failed, ended };
    Kind kind = Kind::transient;
    std::string text;
    bool welcomed = false;

    static AttemptResult transient(std::string reason, bool welcomed = false) {
        return {Kind::transient, std::move(reason), welcomed};
    }
    static AttemptResult failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static AttemptResult ended() { return {Kind::ended, {}}; }
};

std::string describe(const char* what, const error_code& ec) {
    return std::string(what) + " (" + ec.message() + ").";
}

}  // namespace

class RelayClient::State : public std::enable_shared_from_this<RelayClient::State> {
public:
    using SendOutcome = Mailbox<std::string>;

    State(asio::any_io_executor executor, RelayConfiguration configuration)
        : m_strand(asio::make_strand(executor)),
          m_configuration(std::move(configuration)),
          m_events(std::make_shared<Mailbox<RelayEvent>>()),
          m_resolver(m_strand),
          m_backoff(m_strand),
          m_writeLock(m_strand, 1),
          m_random(std::random_device{}()) {}

    void start() { asio::co_spawn(m_strand, run(shared_from_this()), asio::detached); }

    void stop() noexcept {
        if (m_stopped.exchange(true)) return;
        m_events->close();
        try {
            asio::post(m_strand, [self = shared_from_this()] { self->stopOnStrand(); });
        } catch (...) {
            // Only allocation can fail here; the connection then ends with the strand's
            // executor, and the stream is already closed.
        }
    }

    asio::awaitable<std::optional<RelayEvent>> next() {
        if (m_streamOver) co_return std::nullopt;
        auto [ec, event] = co_await m_events->take(asio::as_tuple(asio::use_awaitable));
        if (ec || !event) {
            // End of the connection, disconnect(), or this reader was cancelled: the stream
            // is over for good either way, and nobody is left to hear about a connection.
            m_streamOver = true;
            stop();
            co_return std::nullopt;
        }
        co_return std::move(event);
    }

    static asio::awaitable<void> writeEnvelope(std::shared_ptr<State> self,
                                               std::shared_ptr<const SealedEnvelope> envelope,
                                               UploadProgressHandler progress,
                                               std::shared_ptr<SendOutcome> outcome,
                                               std::shared_ptr<std::atomic<bool>> abandoned) {
        auto finish = [&](std::string text) { outcome->push(std::move(text)); };
        if (self->m_stopped) {
            finish("The relay connection has been closed.");
            co_return;
        }
        if (!self->m_connected) {
            finish("The relay is not connected.");
            co_return;
        }
        auto session = self->m_session;
        co_await self->lockWrites();
        if (*abandoned) {
            self->unlockWrites();
            co_return;
        }
        if (session != self->m_session || !self->m_connected || self->m_stopped) {
            self->unlockWrites();
            finish("The connection to the relay was lost before sending.");
            co_return;
        }
        const auto ec = co_await writeInParts(*session, *envelope,
                                              self->m_strand.get_inner_executor(), progress);
        self->unlockWrites();
        finish(ec ? "The connection to the relay was lost while sending." : "");
    }

    Strand m_strand;

private:
    // The envelope's message in parts of `envelopePartBytes`, telling `progress` after each:
    // from the shared buffer, or made by its sealing on `pool` into two buffers in turn, each
    // part while the one before is written.
    static asio::awaitable<error_code> writeInParts(Session& session,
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

    static asio::awaitable<std::size_t> makePart(EnvelopeSealing& sealing,
                                                 std::span<std::uint8_t> part) {
        co_return sealing.next(part);
    }

    static asio::awaitable<void> run(std::shared_ptr<State> self) {
        const std::int64_t maxDelay =
            std::max<std::int64_t>(self->m_configuration.maxReconnectDelayMilliseconds, 0);
        const std::int64_t firstDelay =
            std::clamp<std::int64_t>(self->m_configuration.reconnectDelayMilliseconds, 0, maxDelay);
        std::int64_t delay = firstDelay;
        int attempt = 0;
        while (!self->m_stopped) {
            if (!self->emit(relay_event::Connecting{})) break;
            auto result = co_await self->attempt();
            if (const auto& session = self->m_session) {
                // A close that disconnect() started may still be under way; it gets its bound.
                if (self->m_stopped) {
                    session->abortAfter(closeDeadline);
                } else {
                    session->abort();
                }
            }
            self->m_connected = false;
            self->m_session.reset();
            if (self->m_stopped) break;
            if (result.kind == AttemptResult::Kind::failed) {
                self->emit(relay_event::Failed{result.text});
                break;
            }
            if (result.kind == AttemptResult::Kind::ended) break;
            if (result.welcomed) {
                delay = firstDelay;
                attempt = 0;
            }
            if (!self->emit(relay_event::Disconnected{result.text})) break;
            ++attempt;
            auto jittered = self->jitter(delay);
            if (!self->emit(relay_event::Reconnecting{attempt, jittered})) break;
            self->m_backoff.expires_after(std::chrono::milliseconds(jittered));
            co_await self->m_backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            delay = delay > maxDelay / 2 ? maxDelay : delay * 2;
        }
        self->m_connected = false;
        self->m_session.reset();
        // The end waits behind the events still unread; disconnect() drops them all.
        self->m_events->end();
    }

    std::int64_t jitter(std::int64_t delay) {
        std::uniform_real_distribution<double> factor(0.8, 1.2);
        return std::llround(double(delay) * factor(m_random));
    }

    bool emit(RelayEvent event) { return m_events->push(std::move(event)) && !m_stopped; }

    asio::awaitable<void> lockWrites() {
        co_await m_writeLock.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
    }
    void unlockWrites() {
        m_writeLock.try_receive([](error_code) {});
    }

    void stopOnStrand() {
        m_resolver.cancel();
        m_backoff.cancel();
        if (auto session = m_session) {
            asio::co_spawn(m_strand, closeSession(shared_from_this(), session), asio::detached);
        }
    }

    static asio::awaitable<void> closeSession(std::shared_ptr<State> self,
                                              std::shared_ptr<Session> session) {
        // A write under way (an envelope of many megabytes) would hold the close frame back;
        // disconnecting must be prompt, so the socket is dropped instead.
        if (self->m_writeLock.try_send(error_code{})) {
            // Also when the connection is already closing and Beast holds the close frame back.
            session->abortAfter(closeDeadline);
            co_await session->close();
            self->unlockWrites();
        } else {
            session->abort();
        }
    }

    ssl::context* tlsContext() {
        if (!m_tls) {
            try {
                ssl::context context(ssl::context::tls_client);
                context.set_default_verify_paths();
                context.set_verify_mode(ssl::verify_peer);
                SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
                m_tls.emplace(std::move(context));
            } catch (const std::exception&) {
                return nullptr;
            }
        }
        return &*m_tls;
    }

    asio::awaitable<AttemptResult> attempt() {
        std::optional<RelayAddress> address;
        try {
            address = RelayAddress::parse(m_configuration.relayURL);
        } catch (const RelayURLError& error) {
            co_return AttemptResult::failed(error.what());
        }
        auto [ec, endpoints] = co_await m_resolver.async_resolve(
            address->host, address->port, asio::as_tuple(asio::use_awaitable));
        if (m_stopped) co_return AttemptResult::ended();
        if (ec) co_return AttemptResult::transient(describe("The relay could not be found", ec));
        if (address->secure) {
            auto* context = tlsContext();
            if (context == nullptr) {
                co_return AttemptResult::failed("The secure connection could not be set up.");
            }
            auto session = std::make_shared<WebSocketSession<SecureWebSocket>>(m_strand, *context);
            co_return co_await converse(session, *address, endpoints);
        }
        auto session = std::make_shared<WebSocketSession<PlainWebSocket>>(m_strand);
        co_return co_await converse(session, *address, endpoints);
    }

    template <class WebSocket>
    asio::awaitable<AttemptResult> converse(std::shared_ptr<WebSocketSession<WebSocket>> session,
                                            const RelayAddress& address,
                                            const tcp::resolver::results_type& endpoints) {
        m_session = session;
        auto& webSocket = session->webSocket();
        auto& lowest = beast::get_lowest_layer(webSocket);
        lowest.expires_after(welcomeDeadline);

        auto [connectError, endpoint] =
            co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        if (m_stopped) co_return AttemptResult::ended();
        if (connectError) {
            co_return AttemptResult::transient(
                describe("The relay could not be reached", connectError));
        }

        if constexpr (std::is_same_v<WebSocket, SecureWebSocket>) {
            SSL* tls = webSocket.next_layer().native_handle();
            error_code notAnAddress;
            asio::ip::make_address(address.host, notAnAddress);
            X509_VERIFY_PARAM* verify = SSL_get0_param(tls);
            // An address is checked against the certificate's IP entries; only a host name
            // goes into the server name indication and the DNS name check. The subject's
            // common name never counts. A check that could not be set up would let any
            // certificate pass, so it ends the attempt.
            bool checkSet = false;
            if (!notAnAddress) {
                checkSet = X509_VERIFY_PARAM_set1_ip_asc(verify, address.host.c_str()) == 1;
            } else {
                X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
                checkSet = SSL_set_tlsext_host_name(tls, address.host.c_str()) == 1 &&
                           X509_VERIFY_PARAM_set1_host(verify, address.host.c_str(),
                                                       address.host.size()) == 1;
            }
            if (!checkSet) {
                co_return AttemptResult::failed(
                    "The relay's certificate could not be checked against its host name.");
            }
            auto [tlsError] = co_await webSocket.next_layer().async_handshake(
                ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            if (m_stopped) co_return AttemptResult::ended();
            if (tlsError) {
                long verifyResult = SSL_get_verify_result(tls);
                if (verifyResult != X509_V_OK) {
                    co_return AttemptResult::failed(
                        std::string("The relay's certificate could not be verified (") +
                        X509_verify_cert_error_string(verifyResult) + ").");
                }
                co_return AttemptResult::transient(
                    describe("The secure connection to the relay failed", tlsError));
            }
        }

        webSocket.set_option(websocket::stream_base::decorator(
            [authorization =
                 "Bearer " + m_configuration.relayToken](websocket::request_type& request) {
                request.set(http::field::authorization, authorization);
                request.set(http::field::sec_websocket_protocol, relaySubprotocol);
                request.set(http::field::user_agent, "Quintarrow");
            }));
        webSocket.read_message_max(relayMessageLimit);
        // A client masks every byte it sends through this buffer; Beast's 4 KiB default turns a
        // 32 MiB envelope into thousands of small frames and writes.
        webSocket.write_buffer_bytes(writeBufferBytes);
        websocket::response_type response;
        auto [upgradeError] = co_await webSocket.async_handshake(
            response, address.hostHeader, address.target, asio::as_tuple(asio::use_awaitable));
        if (m_stopped) co_return AttemptResult::ended();
        if (upgradeError) {
            if (upgradeError == websocket::error::upgrade_declined) {
                auto status = response.result_int();
                if (status == 401 || status == 403)
                    co_return AttemptResult::failed(relay_text::tokenRejected);
                co_return AttemptResult::transient("The relay declined the connection (HTTP " +
                                                   std::to_string(status) + ").");
            }
            co_return AttemptResult::transient(
                describe("The relay did not accept the WebSocket connection", upgradeError));
        }
        session->setOpen();
        asio::co_spawn(m_strand, WebSocketSession<WebSocket>::watchClose(session), asio::detached);

        auto hello = helloMessage(helloFor(m_configuration));
        co_await lockWrites();
        auto helloError = co_await session->writeText(asio::buffer(hello));
        unlockWrites();
        if (m_stopped) co_return AttemptResult::ended();
        if (helloError) {
            co_return AttemptResult::transient(describe("The relay connection failed", helloError));
        }

        bool welcomed = false;
        for (;;) {
            IncomingMessage message;
            auto readError = co_await readMessage(webSocket, message);
            if (m_stopped) co_return AttemptResult::ended();
            if (readError == websocket::error::closed) {
                if (webSocket.reason().code == websocket::close_code::policy_error) {
                    co_return AttemptResult::ended();
                }
                co_return AttemptResult::transient("The relay closed the connection.", welcomed);
            }
            if (readError == beast::error::timeout && !welcomed) {
                co_return AttemptResult::transient("The relay did not answer within 10 seconds.");
            }
            if (readError == beast::error::timeout) {
                co_return AttemptResult::transient("The relay stopped answering.", welcomed);
            }
            if (readError) {
                co_return AttemptResult::transient(
                    describe("The connection to the relay was lost", readError), welcomed);
            }
            const auto head = message.head.cdata();
            std::optional<RelayEvent> event;
            if (message.text) {
                auto text = readRelayTextMessage(
                    std::string_view(static_cast<const char*>(head.data()), head.size()));
                if (text.welcome && !welcomed) {
                    welcomed = true;
                    // From here on the WebSocket keeps its own time: pings after a silence, and
                    // a bound on the close handshake it starts itself.
                    lowest.expires_never();
                    webSocket.set_option(websocket::stream_base::timeout{
                        .handshake_timeout = closeHandshakeDeadline,
                        .idle_timeout = idleDeadline,
                        .keep_alive_pings = true,
                    });
                    m_connected = true;
                }
                event = std::move(text.event);
            } else if (message.split) {
                event = readRelayBinaryMessage(
                    {static_cast<const std::uint8_t*>(head.data()), head.size()},
                    std::move(message.body));
            } else {
                event = readRelayBinaryMessage(
                    {static_cast<const std::uint8_t*>(head.data()), head.size()});
            }
            if (event && !emit(std::move(*event))) co_return AttemptResult::ended();
        }
    }

    RelayConfiguration m_configuration;
    std::shared_ptr<Mailbox<RelayEvent>> m_events;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_streamOver{false};

    // Used only on the strand.
    tcp::resolver m_resolver;
    asio::steady_timer m_backoff;
    asio::experimental::channel<void(error_code)> m_writeLock;
    std::optional<ssl::context> m_tls;
    std::shared_ptr<Session> m_session;
    bool m_connected = false;
    std::mt19937 m_random;
};

namespace {

class ClientEventStream final : public RelayEventStream {
public:
    explicit ClientEventStream(std::shared_ptr<RelayClient::State> state)
        : m_state(std::move(state)) {}

    asio::awaitable<std::optional<RelayEvent>> next() override {
        auto state = m_state;
        co_return co_await state->next();
    }

private:
    std::shared_ptr<RelayClient::State> m_state;
};

}  // namespace

RelayClient::RelayClient(asio::any_io_executor executor, RelayConfiguration configuration)
    : m_state(std::make_shared<State>(std::move(executor), std::move(configuration))) {}

RelayClient::~RelayClient() { disconnect(); }

std::shared_ptr<RelayEventStream> RelayClient::events() {
    std::call_once(m_started, [this] {
        m_stream = std::make_shared<ClientEventStream>(m_state);
        m_state->start();
    });
    return m_stream;
}

asio::awaitable<void> RelayClient::send(EncryptedEnvelope envelope) {
    co_await send(std::make_shared<const SealedEnvelope>(SealedEnvelope::of(envelope)), {});
}

asio::awaitable<void> RelayClient::send(std::shared_ptr<const SealedEnvelope> envelope,
                                        UploadProgressHandler progress) {
    auto state = m_state;
    auto outcome = std::make_shared<State::SendOutcome>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        state->m_strand,
        State::writeEnvelope(state, std::move(envelope), std::move(progress), outcome, abandoned),
        asio::detached);
    auto [ec, failure] = co_await outcome->take(asio::as_tuple(asio::use_awaitable));
    if (ec || !failure) {
        *abandoned = true;
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (!failure->empty()) throw RelayError(*failure);
}

void RelayClient::disconnect() noexcept { m_state->stop(); }

}  // namespace quintarrow
