#include "relayserver/PeerConnection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "protocol/EncryptedEnvelope.h"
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

constexpr std::size_t readChunk = 1024 * 1024;
/// What a connection waiting for its next message holds for it: most connections wait most of
/// the time. Beast would prepare 1.5 KiB.
constexpr std::size_t firstRead = 128;
constexpr auto helloDeadline = std::chrono::seconds(10);

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using SecureWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::span<const std::uint8_t> asBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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

template <class Stream>
asio::awaitable<void> refuse(Stream& stream, unsigned version, http::status status,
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

void publish(const PeerContext& context, const std::shared_ptr<PeerConnection>& peer,
             std::shared_ptr<MessageBytes> message, std::unique_ptr<ArrivingEnvelope> arrived) {
    PublishedEnvelope envelope;
    try {
        // Only the header is copied out of the pieces: its size is in the first 8 bytes.
        std::string head = message->prefix(8);
        head = message->prefix(EncryptedEnvelope::headSize(asBytes(head)).value_or(8));
        auto header = EncryptedEnvelope::headerOf(asBytes(head), message->size());
        envelope.id = std::move(header.id);
        envelope.expiresAt = header.expiresAt;
    } catch (const std::exception&) {
        peer->send(sharedBytes(errorMessage(relay_text::envelopeUnreadable)), false);
        return;
    }
    envelope.bytes = std::move(message);
    envelope.arrived = std::move(arrived);
    ++context.envelopesKept;
    context.store.publish(peer, std::move(envelope));
}

/// The bytes of the message one connection is receiving, counted in the relay-wide total until
/// the message is read or the connection goes.
class IncomingBytes {
public:
    explicit IncomingBytes(const PeerContext& context) : m_context(context) {}
    ~IncomingBytes() { release(); }
    IncomingBytes(const IncomingBytes&) = delete;
    IncomingBytes& operator=(const IncomingBytes&) = delete;

    /// Counts `size` more bytes when, with the other messages being received, they fit within
    /// the memory bound, after the store has dropped kept envelopes to make room for them.
    bool take(std::size_t size) {
        const std::size_t receiving = m_context.receivingBytes + size;
        if (receiving > m_context.memoryLimit) return false;
        if (m_context.store.usage().keptBytes + receiving > m_context.memoryLimit) {
            m_context.store.keepWithin(m_context.memoryLimit - receiving);
        }
        m_context.receivingBytes += size;
        m_held += size;
        return true;
    }

    void release() {
        m_context.receivingBytes -= m_held;
        m_held = 0;
    }

private:
    const PeerContext& m_context;
    std::size_t m_held = 0;
};

template <class WebSocket>
class PeerSession final : public PeerConnection {
public:
    template <class... Arguments>
    explicit PeerSession(asio::any_io_executor executor, std::size_t queueByteLimit,
                         std::atomic<std::size_t>& queuedTotal, Arguments&&... arguments)
        : PeerConnection(executor, queueByteLimit, queuedTotal),
          m_webSocket(std::forward<Arguments>(arguments)...) {}

    // Not a coroutine of its own: each frame stays with the connection for its life.
    asio::awaitable<void> serve(PeerContext context) override {
        return converse(std::static_pointer_cast<PeerSession>(shared_from_this()),
                        std::move(context));
    }

private:
    void abort() noexcept override { beast::get_lowest_layer(m_webSocket).close(); }

    /// The TLS handshake and the upgrade request, answered; true once the WebSocket is open.
    /// A coroutine of its own, so that the request's buffers go with its frame.
    static asio::awaitable<bool> open(PeerSession& peer, const PeerContext& context) {
        auto& webSocket = peer.m_webSocket;
        if constexpr (std::is_same_v<WebSocket, SecureWebSocket>) {
            auto [ec] = co_await webSocket.next_layer().async_handshake(
                ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
        }

        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        auto [readError, read] = co_await http::async_read(webSocket.next_layer(), buffer, parser,
                                                           asio::as_tuple(asio::use_awaitable));
        if (readError || context.stopping) co_return false;
        const auto& request = parser.get();
        if (auto refusal = context.admission.refusal(websocket::is_upgrade(request),
                                                     request[http::field::authorization])) {
            co_await refuse(webSocket.next_layer(), request.version(),
                            static_cast<http::status>(refusal->status), refusal->text);
            co_return false;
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
        co_return !acceptError && !context.stopping;
    }

    static asio::awaitable<void> converse(std::shared_ptr<PeerSession> peer, PeerContext context) {
        auto& webSocket = peer->m_webSocket;
        auto& lowest = beast::get_lowest_layer(webSocket);
        lowest.expires_after(helloDeadline);
        if (!co_await open(*peer, context)) co_return;
        peer->m_open = true;
        // A message goes out as one frame written straight from its shared buffer: Beast's
        // default cuts it into frames of 4 KiB, each a system call here and at the device.
        webSocket.auto_fragment(false);
        peer->writeNext();

        // Over the limit for one message, or beyond what the relay may hold: read to its end
        // but not kept.
        bool tooBig = false;
        bool noRoom = false;
        IncomingBytes incoming(context);
        // One loop reads every message, the first being the hello, rather than a coroutine
        // for reading one: each frame stays with the connection for its life.
        for (bool hello = true;; hello = false) {
            const std::size_t limit = hello ? relayHelloLimit : relayMessageLimit;
            auto message = std::make_shared<MessageBytes>();
            // An envelope that the store begins to keep while it arrives; abandoned when it is
            // not published.
            std::unique_ptr<ArrivingEnvelope> arriving;
            tooBig = false;
            noRoom = false;
            incoming.release();
            beast::flat_buffer chunk;
            std::size_t received = 0;
            std::size_t nextStep = 0;
            do {
                auto [ec, size] =
                    co_await webSocket.async_read_some(chunk, received == 0 ? firstRead : readChunk,
                                                       asio::as_tuple(asio::use_awaitable));
                if (ec || context.stopping) co_return;
                received += chunk.size();
                // A message must keep arriving: one that trickles in holds its bytes for ever.
                if (received >= nextStep && !webSocket.is_message_done()) {
                    peer->messageArriving(context.messageProgressDeadline);
                    nextStep = received + messageProgressStep;
                }
                if (!tooBig && !noRoom && message->size() + chunk.size() > limit) tooBig = true;
                if (!tooBig && !noRoom && !incoming.take(chunk.size())) noRoom = true;
                if (tooBig || noRoom) {
                    message = std::make_shared<MessageBytes>();
                    arriving.reset();
                    incoming.release();
                } else {
                    const std::size_t whole = message->pieces().size();
                    message->append({static_cast<const char*>(chunk.data().data()), chunk.size()});
                    // Once a piece of an envelope is whole, the store may start keeping it.
                    if (!hello && !webSocket.got_text() &&
                        message->pieces().size() > std::max<std::size_t>(whole, 1)) {
                        if (!arriving) {
                            arriving = context.store.arriving(peer, message);
                        } else {
                            arriving->grew();
                        }
                    }
                }
                chunk.consume(chunk.size());
            } while (!webSocket.is_message_done());
            peer->messageDone();
            message->done();

            if (hello) {
                // The first message must be hello, within the deadline that started at the
                // connection.
                auto welcome = tooBig || !webSocket.got_text() ? std::nullopt
                                                               : readRelayHello(message->joined());
                if (!welcome) {
                    peer->beginClose(websocket::close_code::policy_error);
                    co_return;
                }
                lowest.expires_never();
                webSocket.set_option(
                    websocket::stream_base::timeout::suggested(beast::role_type::server));
                peer->joinAs(std::move(welcome->room), std::move(welcome->device),
                             welcome->receives, std::move(welcome->resumeAfter));
                ++context.joins;
                context.store.join(peer);
                continue;
            }
            if (webSocket.got_text()) continue;  // nothing but hello is spoken in text
            if (tooBig || noRoom) {
                peer->send(sharedBytes(errorMessage(tooBig ? relay_text::envelopeTooLarge
                                                           : relay_text::envelopeNotKept)),
                           false);
                continue;
            }
            // From here on the store's bounds count it.
            incoming.release();
            publish(context, peer, std::move(message), std::move(arriving));
        }
    }

    /// Writes the next queued message, or once the connection is closing, the farewell and the
    /// close frame. A message counts against the queue bound until it is written. Completion
    /// handlers rather than a coroutine: an idle connection then holds no writer's frames.
    void writeNext() override {
        if (m_writing || !m_open) return;
        if (m_closing) {
            writeFarewell();
            return;
        }
        if (!m_filling) {
            if (nothingQueued()) return;
            auto message = takeNext();
            if (!message.bytes->whole()) {
                m_filling = std::move(message);
                m_filledPieces = 0;
            } else {
                writeWhole(std::move(message));
                return;
            }
        }
        writeFilling();
    }

    void writeWhole(Outgoing message) {
        m_writing = true;
        m_webSocket.binary(message.binary);
        // Most messages are one piece, written without a list of buffers to allocate.
        const auto& pieces = message.bytes->pieces();
        if (pieces.size() == 1) {
            const auto buffer = asio::buffer(pieces.front());
            m_webSocket.async_write(buffer, written(std::move(message)));
        } else {
            auto buffers = message.bytes->buffers();
            m_webSocket.async_write(std::move(buffers), written(std::move(message)));
        }
    }

    /// Writes what came of a message still filling, a frame each time it grows, the last one
    /// once it is whole.
    void writeFilling() {
        const auto& bytes = *m_filling->bytes;
        if (bytes.failed()) {
            if (m_filledPieces == 0) {
                // Nothing of it went out: it is as if it never was.
                removed(*std::exchange(m_filling, std::nullopt));
                writeNext();
            } else {
                // Half a message cannot be taken back: the device connects again, and reads
                // what is kept from where it was.
                drop(sharedBytes(errorMessage(relay_text::envelopeNotKept)));
            }
            return;
        }
        if (m_filledPieces == bytes.pieces().size()) {
            if (!std::exchange(m_waitingToGrow, true)) {
                bytes.whenGrown([weak = weak_from_this()] {
                    auto self = std::static_pointer_cast<PeerSession>(weak.lock());
                    if (!self) return;
                    self->m_waitingToGrow = false;
                    self->writeNext();
                });
            }
            return;
        }
        m_writing = true;
        if (m_filledPieces == 0) m_webSocket.binary(m_filling->binary);
        const std::size_t upTo = bytes.pieces().size();
        const bool last = bytes.whole();
        m_webSocket.async_write_some(
            last, bytes.buffers(m_filledPieces),
            [self = std::static_pointer_cast<PeerSession>(shared_from_this()), upTo, last](
                error_code ec, std::size_t) {
                self->m_writing = false;
                self->m_filledPieces = upTo;
                if (ec) {
                    self->writeFailed();
                    return;
                }
                if (last) self->removed(*std::exchange(self->m_filling, std::nullopt));
                self->writeNext();
            });
    }

    /// What follows the write of a message: the next one.
    auto written(Outgoing message) {
        return [self = std::static_pointer_cast<PeerSession>(shared_from_this()),
                message = std::move(message)](error_code ec, std::size_t) {
            self->m_writing = false;
            self->removed(message);
            if (ec) {
                self->writeFailed();
                return;
            }
            self->writeNext();
        };
    }

    void writeFailed() {
        // Nothing more can be written, not even the close frame.
        m_closing = true;
        m_writing = true;
        clearQueue();
        abort();
    }

    void writeFarewell() {
        m_writing = true;  // for good: nothing follows
        clearQueue();
        auto self = std::static_pointer_cast<PeerSession>(shared_from_this());
        // A message begun cannot be followed by another, only by the close frame.
        if (!m_farewell || (m_filling && m_filledPieces > 0)) {
            writeClose(self);
            return;
        }
        m_webSocket.binary(false);
        m_webSocket.async_write(m_farewell->buffers(), [self](error_code ec, std::size_t) {
            if (ec) self->m_closeStatus.reset();
            writeClose(self);
        });
    }

    static void writeClose(const std::shared_ptr<PeerSession>& self) {
        if (!self->m_closeStatus) {
            self->abort();
            return;
        }
        self->m_webSocket.async_close(websocket::close_reason(*self->m_closeStatus),
                                      [self](error_code) { self->abort(); });
    }

    bool m_writing = false;
    /// A message being written as it fills, and how many of its pieces went out.
    std::optional<Outgoing> m_filling;
    std::size_t m_filledPieces = 0;
    bool m_waitingToGrow = false;
    WebSocket m_webSocket;
};

}  // namespace

PeerConnection::PeerConnection(asio::any_io_executor executor, std::size_t queueByteLimit,
                               std::atomic<std::size_t>& queuedTotal)
    : m_executor(std::move(executor)),
      m_queueByteLimit(queueByteLimit),
      m_queuedTotal(queuedTotal) {}

PeerConnection::~PeerConnection() { m_queuedTotal -= m_queuedBytes + m_backlogBytes; }

void PeerConnection::send(SharedBytes bytes, bool binary) {
    if (m_closing) return;
    if (m_queuedBytes + bytes->size() > m_queueByteLimit) {
        drop(sharedBytes(errorMessage(relay_text::fellBehind)));
        return;
    }
    enqueue({std::move(bytes), binary, true});
}

void PeerConnection::sendKept(SharedBytes bytes, bool binary) {
    if (m_closing) return;
    enqueue({std::move(bytes), binary, false});
}

void PeerConnection::drop(SharedBytes error) {
    if (m_closing) return;
    clearQueue();
    m_farewell = std::move(error);
    beginClose(websocket::close_code::try_again_later);
}

void PeerConnection::messageArriving(std::chrono::steady_clock::duration deadline) {
    if (!m_messageDeadline) m_messageDeadline = std::make_unique<asio::steady_timer>(m_executor);
    m_messageDeadline->expires_after(deadline);
    m_messageDeadline->async_wait([weak = weak_from_this()](error_code ec) {
        if (auto self = weak.lock(); self && !ec) {
            self->drop(sharedBytes(errorMessage(relay_text::envelopeStalled)));
        }
    });
}

void PeerConnection::messageDone() {
    if (m_messageDeadline) m_messageDeadline->cancel();
}

void PeerConnection::finish(RoomStore& store) {
    if (m_joined) store.leave(shared_from_this());
    beginClose(std::nullopt);
}

void PeerConnection::goAway() { beginClose(websocket::close_code::going_away); }

void PeerConnection::beginClose(std::optional<std::uint16_t> status) {
    if (m_closing) return;
    m_closing = true;
    m_closeStatus = status;
    if (m_open) {
        writeNext();
        m_abortTimer = std::make_unique<asio::steady_timer>(m_executor, closeDeadline);
        m_abortTimer->async_wait([weak = weak_from_this()](error_code ec) {
            if (auto self = weak.lock(); self && !ec) self->abort();
        });
    } else {
        abort();
    }
}

void PeerConnection::joinAs(std::string room, RelayDevice device, bool receives,
                            std::optional<std::string> resumeAfter) {
    m_room = std::move(room);
    m_device = std::move(device);
    m_receives = receives;
    m_resumeAfter = std::move(resumeAfter);
    m_joined = true;
}

void PeerConnection::enqueue(Outgoing message) {
    (message.bounded ? m_queuedBytes : m_backlogBytes) += message.bytes->size();
    m_queuedTotal += message.bytes->size();
    m_queue.push_back(std::move(message));
    writeNext();
}

PeerConnection::Outgoing PeerConnection::takeNext() {
    Outgoing message = std::move(m_queue[m_nextOut++]);
    if (nothingQueued()) {
        m_queue.clear();
        m_nextOut = 0;
        // What a burst grew goes with it.
        if (m_queue.capacity() > 16) m_queue.shrink_to_fit();
    } else if (m_nextOut >= 64 && m_nextOut * 2 >= m_queue.size()) {
        m_queue.erase(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(m_nextOut));
        m_nextOut = 0;
    }
    return message;
}

void PeerConnection::removed(const Outgoing& message) {
    (message.bounded ? m_queuedBytes : m_backlogBytes) -= message.bytes->size();
    m_queuedTotal -= message.bytes->size();
}

void PeerConnection::clearQueue() {
    for (std::size_t i = m_nextOut; i < m_queue.size(); ++i) removed(m_queue[i]);
    m_queue.clear();
    m_queue.shrink_to_fit();
    m_nextOut = 0;
}

std::shared_ptr<PeerConnection> makePeerConnection(tcp::socket socket, ssl::context* tls,
                                                   std::size_t queueByteLimit,
                                                   std::atomic<std::size_t>& queuedTotal) {
    auto executor = socket.get_executor();
    if (tls != nullptr) {
        return std::make_shared<PeerSession<SecureWebSocket>>(executor, queueByteLimit, queuedTotal,
                                                              std::move(socket), *tls);
    }
    return std::make_shared<PeerSession<PlainWebSocket>>(executor, queueByteLimit, queuedTotal,
                                                         std::move(socket));
}

}  // namespace quintarrow
