#include "client/RelayTransport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/EncryptedEnvelope.h"
#include "protocol/MemoryAdvice.h"
#include "protocol/RelayMessages.h"

namespace quintarrow {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t writeBufferBytes = 256 * 1024;
// An envelope's binary form starts with its magic and its header's length.
constexpr std::size_t envelopeStartSize = 8;
// How much of a message's first part is read at once where its frame does not say more (what
// Beast reads by default: one TCP segment).
constexpr std::size_t headReadStep = 1536;
// How much of a message's body is made ready (and zeroed) for one read at most.
constexpr std::size_t bodyReadStep = 1024 * 1024;
// Connecting, the TLS and WebSocket handshakes and the relay's welcome share this deadline.
constexpr auto welcomeDeadline = std::chrono::seconds(10);
// A close the relay started or a failure of the connection (an invalid frame) gets this long
// for the close handshake before the socket is dropped and the client reconnects.
constexpr auto closeHandshakeDeadline = std::chrono::seconds(3);
// How often a closing connection is looked at; Beast has no bound of its own on the close
// handshake that follows a failed read.
constexpr auto closeWatchInterval = std::chrono::seconds(1);
// Without a message for half of this, the client pings; without one for all of it (a pong
// counts), the connection is taken for dead.
constexpr auto idleDeadline = std::chrono::seconds(60);

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using SecureWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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

/// How much the next read of a message should take: what Beast says its current frame still
/// holds (at least `step` where the frame is not the last). Once a close has begun, the close
/// reads what is left of the message itself and Beast's figure no longer holds (its own check
/// of it fails): `step` then, and the read ends with the close.
template <class WebSocket>
std::size_t nextReadSize(const WebSocket& webSocket, std::size_t step) {
    return webSocket.is_open() ? webSocket.read_size_hint(step) : step;
}

/// Reads the next message into `message`.
template <class WebSocket>
asio::awaitable<error_code> readMessage(WebSocket& webSocket, IncomingMessage& message) {
    auto& head = message.head;
    std::size_t wanted = envelopeStartSize;
    std::optional<std::size_t> headSize;
    do {
        // As much as the frame holds; a binary message's first part is read to its end only.
        std::size_t size = nextReadSize(webSocket, headReadStep);
        if (!message.text) size = std::min(size, wanted - head.size());
        auto [ec, got] = co_await webSocket.async_read_some(head.prepare(size),
                                                            asio::as_tuple(asio::use_awaitable));
        head.commit(got);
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
            const std::size_t frameLeft = nextReadSize(webSocket, bodyReadStep);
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

/// Sets up the check of the relay's certificate against `host`. An address is checked against
/// the certificate's IP entries; only a host name goes into the server name indication and the
/// DNS name check. The subject's common name never counts. False when the check could not be
/// set up, which would let any certificate pass.
bool checkCertificateFor(SSL* tls, const std::string& host) {
    error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    X509_VERIFY_PARAM* verify = SSL_get0_param(tls);
    if (!notAnAddress) return X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(
        verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    return SSL_set_tlsext_host_name(tls, host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(verify, host.c_str(), host.size()) == 1;
}

template <class WebSocket>
class WebSocketSession final : public RelaySession,
                               public std::enable_shared_from_this<WebSocketSession<WebSocket>> {
public:
    template <class... Arguments>
    explicit WebSocketSession(ClientStrand strand, Arguments&&... arguments)
        : m_strand(strand),
          m_webSocket(strand, std::forward<Arguments>(arguments)...),
          m_deadline(strand),
          m_closeWatch(strand) {}

    asio::awaitable<std::optional<AttemptResult>> connect(
        const RelayAddress& address, const tcp::resolver::results_type& endpoints,
        const std::string& token, const std::atomic<bool>& stopped) override {
        auto& lowest = beast::get_lowest_layer(m_webSocket);
        lowest.expires_after(welcomeDeadline);

        auto [connectError, endpoint] =
            co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        if (stopped) co_return AttemptResult::ended();
        if (connectError) {
            co_return AttemptResult::transient(
                describe("The relay could not be reached", connectError));
        }

        if constexpr (std::is_same_v<WebSocket, SecureWebSocket>) {
            SSL* tls = m_webSocket.next_layer().native_handle();
            if (!checkCertificateFor(tls, address.host)) {
                co_return AttemptResult::failed(
                    "The relay's certificate could not be checked against its host name.");
            }
            auto [tlsError] = co_await m_webSocket.next_layer().async_handshake(
                ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            if (stopped) co_return AttemptResult::ended();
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

        m_webSocket.set_option(websocket::stream_base::decorator(
            [authorization = "Bearer " + token](websocket::request_type& request) {
                request.set(http::field::authorization, authorization);
                request.set(http::field::sec_websocket_protocol, relaySubprotocol);
                request.set(http::field::user_agent, "Quintarrow");
            }));
        m_webSocket.read_message_max(relayMessageLimit);
        // A client masks every byte it sends through this buffer; Beast's 4 KiB default turns a
        // 32 MiB envelope into thousands of small frames and writes.
        m_webSocket.write_buffer_bytes(writeBufferBytes);
        websocket::response_type response;
        auto [upgradeError] = co_await m_webSocket.async_handshake(
            response, address.hostHeader, address.target, asio::as_tuple(asio::use_awaitable));
        if (stopped) co_return AttemptResult::ended();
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
        m_open = true;
        asio::co_spawn(m_strand, watchClose(this->shared_from_this()), asio::detached);
        co_return std::nullopt;
    }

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

    asio::awaitable<RelayReading> read() override {
        IncomingMessage message;
        RelayReading reading;
        auto readError = co_await readMessage(m_webSocket, message);
        if (readError == websocket::error::closed) {
            reading.end = m_webSocket.reason().code == websocket::close_code::policy_error
                              ? RelayReading::End::closedByPolicy
                              : RelayReading::End::closed;
            co_return reading;
        }
        if (readError == beast::error::timeout) {
            reading.end = RelayReading::End::timedOut;
            co_return reading;
        }
        if (readError) {
            reading.end = RelayReading::End::lost;
            reading.error = readError;
            co_return reading;
        }
        const auto head = message.head.cdata();
        if (message.text) {
            auto text = readRelayTextMessage(
                std::string_view(static_cast<const char*>(head.data()), head.size()));
            reading.event = std::move(text.event);
            reading.welcome = text.welcome;
            reading.position = std::move(text.position);
        } else if (message.split) {
            reading.event =
                readRelayBinaryMessage({static_cast<const std::uint8_t*>(head.data()), head.size()},
                                       std::move(message.body));
        } else {
            reading.event = readRelayBinaryMessage(
                {static_cast<const std::uint8_t*>(head.data()), head.size()});
        }
        co_return reading;
    }

    void keepOwnTime() override {
        beast::get_lowest_layer(m_webSocket).expires_never();
        m_webSocket.set_option(websocket::stream_base::timeout{
            .handshake_timeout = closeHandshakeDeadline,
            .idle_timeout = idleDeadline,
            .keep_alive_pings = true,
        });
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

private:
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

    ClientStrand m_strand;
    WebSocket m_webSocket;
    asio::steady_timer m_deadline;
    asio::steady_timer m_closeWatch;
    bool m_open = false;
    bool m_aborted = false;
};

}  // namespace

RelayTransport::RelayTransport(ClientStrand strand) : m_strand(strand), m_resolver(m_strand) {}

RelayTransport::~RelayTransport() = default;

asio::awaitable<std::tuple<error_code, tcp::resolver::results_type>> RelayTransport::resolve(
    const RelayAddress& address) {
    co_return co_await m_resolver.async_resolve(address.host, address.port,
                                                asio::as_tuple(asio::use_awaitable));
}

void RelayTransport::cancel() { m_resolver.cancel(); }

std::shared_ptr<RelaySession> RelayTransport::makeSession(bool secure) {
    if (!secure) return std::make_shared<WebSocketSession<PlainWebSocket>>(m_strand);
    if (!m_tls) {
        try {
            auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
            context->set_default_verify_paths();
            context->set_verify_mode(ssl::verify_peer);
            SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
            m_tls = std::move(context);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return std::make_shared<WebSocketSession<SecureWebSocket>>(m_strand, *m_tls);
}

}  // namespace quintarrow
