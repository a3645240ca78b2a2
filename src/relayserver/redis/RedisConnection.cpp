#include "relayserver/redis/RedisConnection.h"

// hiredis's string header declares its functions without C linkage, and its other headers
// include it: it comes first.
extern "C" {
#include <hiredis/sds.h>
}
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <deque>
#include <memory>
#include <stdexcept>

#include "relayserver/redis/RedisOutput.h"

namespace quintarrow {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using Endpoint = asio::generic::stream_protocol::endpoint;

namespace {

struct ReaderFree {
    void operator()(redisReader* reader) const { redisReaderFree(reader); }
};

}  // namespace

/// The connection's side that its handlers reach, which outlives the connection until the last
/// of them has run.
struct RedisConnection::State : std::enable_shared_from_this<RedisConnection::State> {
    State(asio::any_io_executor executor, Use purpose)
        : socket(executor), resolver(executor), use(purpose) {}

    Socket socket;
    asio::ip::tcp::resolver resolver;
    Use use;
    std::unique_ptr<redisReader, ReaderFree> reader;
    RedisOutput output;
    /// Of the commands sent, in order.
    std::deque<Answer> answers;
    bool connected = false;
    bool writePosted = false;
    bool waitingForWrite = false;
    bool lost = false;
    bool closing = false;
    static constexpr std::size_t readSize = 256 * 1024;
    /// As much as a few pieces of an envelope; the kernel caps it at `net.core.wmem_max`.
    static constexpr int unixSendBuffer = 4 * 1024 * 1024;
    std::function<void()> onLost;
    std::function<void(const std::string&, const std::string&)> onMessage;

    void connect(const RedisAddress& address) {
        auto self = shared_from_this();
        if (!address.socketPath.empty()) {
            socket.async_connect(
                Endpoint(asio::local::stream_protocol::endpoint(address.socketPath)),
                [self](boost::system::error_code ec) { self->opened(ec); });
            return;
        }
        resolver.async_resolve(
            address.host, std::to_string(address.port),
            [self](boost::system::error_code ec, asio::ip::tcp::resolver::results_type found) {
                if (self->closing) return;
                if (ec) {
                    self->fail();
                    return;
                }
                std::vector<Endpoint> endpoints;
                for (const auto& entry : found) endpoints.emplace_back(entry.endpoint());
                asio::async_connect(self->socket, endpoints,
                                    [self](boost::system::error_code connectError,
                                           const Endpoint&) { self->opened(connectError); });
            });
    }

    void opened(boost::system::error_code ec) {
        if (closing) return;
        if (ec) {
            fail();
            return;
        }
        boost::system::error_code ignored;
        socket.native_non_blocking(true, ignored);
        if (ignored) {
            fail();
            return;
        }
        const int family = socket.local_endpoint(ignored).protocol().family();
        if (family == AF_INET || family == AF_INET6) {
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        }
        if (family == AF_UNIX) {
            // Large commands go to Redis in a few writes, and Redis reads each in a few steps:
            // with the default buffer of about 200 KiB, every 200 KiB of an envelope's pieces
            // takes a round of wake-ups between the relay and Redis. TCP sizes its own buffer.
            socket.set_option(asio::socket_base::send_buffer_size(unixSendBuffer), ignored);
        }
        connected = true;
        watchRead();
        writeSoon();
    }

    /// Commands are written once the caller's turn is over, all of them in one go, without
    /// waiting to be told that the socket takes them: it mostly does. Only what it did not take
    /// waits for that.
    void writeSoon() {
        if (writePosted || waitingForWrite || !connected || lost || output.empty()) return;
        writePosted = true;
        asio::post(socket.get_executor(), [self = shared_from_this()] {
            self->writePosted = false;
            self->write();
        });
    }

    void write() {
        if (closing || lost) return;
        iovec buffers[64];
        while (!output.empty()) {
            msghdr message{};
            message.msg_iov = buffers;
            message.msg_iovlen = output.next(buffers);
            const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                waitingForWrite = true;
                socket.async_wait(Socket::wait_write,
                                  [self = shared_from_this()](boost::system::error_code ec) {
                                      self->waitingForWrite = false;
                                      if (!ec) self->write();
                                  });
                return;
            }
            if (sent < 0) {
                fail();
                return;
            }
            output.written(static_cast<std::size_t>(sent));
        }
    }

    void watchRead() {
        socket.async_wait(Socket::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) {
                              if (ec || self->closing || self->lost) return;
                              if (self->readAvailable()) self->watchRead();
                          });
    }

    /// Reads in large steps straight into the free room of the reader's buffer, which it keeps
    /// (no `maxbuf`), and hands on every reply read; false once the connection is done.
    bool readAvailable() {
        for (int reads = 0; reads < 16; ++reads) {
            redisReader* r = reader.get();
            sds grown = sdsMakeRoomFor(r->buf, readSize);
            if (grown == nullptr) {
                fail();
                return false;
            }
            r->buf = grown;
            const ssize_t got = ::read(socket.native_handle(), grown + sdslen(grown), readSize);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (got <= 0) {
                fail();
                return false;
            }
            sdsIncrLen(grown, static_cast<int>(got));
            r->len = sdslen(grown);
            if (!handReplies()) return false;
            if (static_cast<std::size_t>(got) < readSize) return true;
        }
        return true;
    }

    /// False when the connection failed or was closed by whoever got a reply.
    bool handReplies() {
        for (;;) {
            void* reply = nullptr;
            if (redisReaderGetReply(reader.get(), &reply) != REDIS_OK) {
                fail();
                return false;
            }
            if (reply == nullptr) return true;
            RedisValue value = takeRedisValue(reply);
            redisValueFunctions()->freeObject(reply);
            if (use == Use::subscriptions) {
                if (auto message = readPublishedMessage(std::move(value)); message && onMessage) {
                    onMessage(message->first, message->second);
                }
            } else if (answers.empty()) {
                // A reply to no command: Redis says why it is about to close the connection.
                fail();
                return false;
            } else {
                Answer answer = std::move(answers.front());
                answers.pop_front();
                answer(std::move(value));
            }
            if (closing || lost) return false;
        }
    }

    /// Once: every waiting command is answered with nothing, and `onLost` runs later, from the
    /// executor.
    void fail() {
        if (lost || closing) return;
        lost = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        auto waiting = std::move(answers);
        answers.clear();
        for (auto& answer : waiting) {
            answer(std::nullopt);
            if (closing) return;
        }
        if (!onLost) return;
        asio::post(socket.get_executor(), [self = shared_from_this()] {
            if (!self->closing) self->onLost();
        });
    }
};

RedisConnection::RedisConnection(asio::any_io_executor executor, const RedisAddress& address,
                                 Use use, std::function<void()> onLost)
    : m_state(std::make_shared<State>(std::move(executor), use)) {
    m_state->reader.reset(redisReaderCreateWithFunctions(redisValueFunctions()));
    if (!m_state->reader) throw std::runtime_error("Cannot connect to Redis (out of memory).");
    // The reader keeps its buffer, which reads fill directly, instead of growing it anew for
    // every large reply.
    m_state->reader->maxbuf = 0;
    m_state->onLost = std::move(onLost);
    m_state->connect(address);
}

RedisConnection::~RedisConnection() {
    m_state->closing = true;
    m_state->answers.clear();
    boost::system::error_code ignored;
    m_state->resolver.cancel();
    m_state->socket.close(ignored);
}

void RedisConnection::command(const std::vector<std::string>& arguments, Answer answer) {
    std::vector<std::string_view> views(arguments.begin(), arguments.end());
    command(views, std::move(answer));
}

void RedisConnection::command(std::span<const std::string_view> arguments, Answer answer,
                              std::shared_ptr<const void> keep) {
    auto& state = m_state;
    if (state->lost) {
        // Answered later, as a reply would be, never from inside the caller.
        asio::post(state->socket.get_executor(), [answer = std::move(answer), state] {
            if (!state->closing) answer(std::nullopt);
        });
        return;
    }
    state->output.add(arguments, std::move(keep));
    state->answers.push_back(std::move(answer));
    state->writeSoon();
}

void RedisConnection::subscribe(
    const std::string& channel,
    std::function<void(const std::string&, const std::string&)> onMessage) {
    m_state->onMessage = std::move(onMessage);
    const std::string_view arguments[] = {"SUBSCRIBE", channel};
    m_state->output.add(arguments, nullptr);
    m_state->writeSoon();
}

void RedisConnection::unsubscribe(const std::string& channel) {
    const std::string_view arguments[] = {"UNSUBSCRIBE", channel};
    m_state->output.add(arguments, nullptr);
    m_state->writeSoon();
}

void RedisConnection::check(const RedisAddress& address) {
    timeval timeout{5, 0};
    auto* context = address.socketPath.empty()
                        ? redisConnectWithTimeout(address.host.c_str(), address.port, timeout)
                        : redisConnectUnixWithTimeout(address.socketPath.c_str(), timeout);
    if (context == nullptr) throw std::runtime_error("Cannot connect to Redis (out of memory).");
    std::unique_ptr<redisContext, void (*)(redisContext*)> owner(context, redisFree);
    if (context->err != 0) {
        throw std::runtime_error("Cannot connect to Redis at " + address.describe() + " (" +
                                 context->errstr + ").");
    }
    redisSetTimeout(context, timeout);
    auto* reply = static_cast<redisReply*>(redisCommand(context, "PING"));
    if (reply == nullptr) {
        throw std::runtime_error("Redis at " + address.describe() + " does not answer (" +
                                 context->errstr + ").");
    }
    std::unique_ptr<redisReply, void (*)(void*)> replyOwner(reply, freeReplyObject);
    if (reply->type == REDIS_REPLY_ERROR) {
        throw std::runtime_error("Redis at " + address.describe() + " refuses commands (" +
                                 std::string(reply->str, reply->len) + ").");
    }
}

}  // namespace quintarrow
