#include "relayserver/redis/RedisConnection.h"

// hiredis's string header declares its functions without C linkage, and its other headers
// include it: it comes first.
extern "C" {
#include <hiredis/sds.h>
}
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <stdexcept>

namespace quintarrow {

namespace asio = boost::asio;

/// The connection's side that hiredis's callbacks reach: the socket watch and the context.
struct RedisConnection::State : std::enable_shared_from_this<RedisConnection::State> {
    explicit State(asio::any_io_executor executor) : socket(executor) {}

    asio::posix::stream_descriptor socket;
    redisAsyncContext* context = nullptr;
    bool reading = false;
    bool writing = false;
    bool waitingForRead = false;
    bool waitingForWrite = false;
    bool writePosted = false;
    static constexpr std::size_t readSize = 256 * 1024;
    bool closing = false;
    bool lost = false;
    /// Its reader builds `RedisValue`s, not hiredis's own replies.
    bool buildsValues = false;
    std::function<void()> onLost;
    std::function<void(const std::string&, const std::string&)> onMessage;

    void watchRead() {
        if (waitingForRead || !reading || context == nullptr) return;
        waitingForRead = true;
        socket.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) {
                              self->waitingForRead = false;
                              if (ec || self->context == nullptr || !self->reading) return;
                              self->readAvailable();
                              self->watchRead();
                          });
    }

    /// hiredis reads 16 KiB a call: a large reply would take a trip through the event loop, and
    /// a system call, for every 16 KiB. Here the socket is read in larger steps into hiredis's
    /// reader, and hiredis then handles what it holds (its own read finds nothing more, or the
    /// end of the connection, which it handles as always).
    void readAvailable() {
        for (int reads = 0; reads < 16 && context != nullptr && reading; ++reads) {
            if ((context->c.flags & REDIS_CONNECTED) == 0) {
                redisAsyncHandleRead(context);
                return;
            }
            const ssize_t got = readSome();
            redisAsyncHandleRead(context);
            if (got < static_cast<ssize_t>(readSize)) return;
        }
    }

    /// Reads straight into the free room of hiredis's reader buffer, which the reader keeps
    /// (no `maxbuf`): no copy of the bytes on their way into it. A reader in error, or no memory
    /// for the room, is left to hiredis's own read, which fails as it should.
    ssize_t readSome() {
        redisReader* reader = context->c.reader;
        if (reader->err != 0) return 0;
        sds grown = sdsMakeRoomFor(reader->buf, readSize);
        if (grown == nullptr) return 0;
        reader->buf = grown;
        const ssize_t got = ::read(context->c.fd, grown + sdslen(grown), readSize);
        if (got > 0) {
            sdsIncrLen(grown, static_cast<int>(got));
            reader->len = sdslen(grown);
        }
        return got;
    }

    /// Commands are written once the caller's turn is over, all of them in one go, without
    /// waiting to be told that the socket takes them: it mostly does. Only what it did not take
    /// waits for that.
    void writeSoon() {
        if (writePosted || waitingForWrite || !writing || context == nullptr) return;
        // A connection still being made is told apart by its socket becoming writable.
        if ((context->c.flags & REDIS_CONNECTED) == 0) {
            watchWrite();
            return;
        }
        writePosted = true;
        asio::post(socket.get_executor(), [self = shared_from_this()] {
            self->writePosted = false;
            if (self->context == nullptr || !self->writing) return;
            redisAsyncHandleWrite(self->context);
            self->watchWrite();
        });
    }

    void watchWrite() {
        if (waitingForWrite || !writing || context == nullptr) return;
        waitingForWrite = true;
        socket.async_wait(asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this()](boost::system::error_code ec) {
                              self->waitingForWrite = false;
                              if (ec || self->context == nullptr || !self->writing) return;
                              redisAsyncHandleWrite(self->context);
                              self->watchWrite();
                          });
    }

    /// Once, from the executor rather than from inside hiredis.
    void reportLost() {
        if (lost) return;
        lost = true;
        if (closing || !onLost) return;
        asio::post(socket.get_executor(), [self = shared_from_this()] {
            if (!self->closing) self->onLost();
        });
    }

    static State* of(void* privdata) { return static_cast<State*>(privdata); }
    static void addRead(void* privdata) {
        of(privdata)->reading = true;
        of(privdata)->watchRead();
    }
    static void delRead(void* privdata) { of(privdata)->reading = false; }
    static void addWrite(void* privdata) {
        of(privdata)->writing = true;
        of(privdata)->writeSoon();
    }
    static void delWrite(void* privdata) { of(privdata)->writing = false; }
    static void cleanup(void* privdata) {
        auto* state = of(privdata);
        state->reading = false;
        state->writing = false;
        state->context = nullptr;
        // hiredis closes the descriptor itself.
        if (state->socket.is_open()) state->socket.release();
    }
    static void connected(const redisAsyncContext* context, int status) {
        if (status != REDIS_OK) of(context->data)->reportLost();
    }
    static void disconnected(const redisAsyncContext* context, int) {
        of(context->data)->reportLost();
    }
    static void answered(redisAsyncContext* context, void* reply, void* privdata) {
        std::unique_ptr<Answer> answer(static_cast<Answer*>(privdata));
        auto* state = of(context->data);
        if (state->closing) return;
        if (reply == nullptr) {
            (*answer)(std::nullopt);
        } else {
            (*answer)(state->buildsValues ? takeRedisValue(reply)
                                          : copyRedisReply(*static_cast<redisReply*>(reply)));
        }
    }
    static void published(redisAsyncContext* context, void* reply, void*) {
        auto* state = of(context->data);
        if (state->closing || reply == nullptr || !state->onMessage) return;
        if (auto message = readPublishedMessage(*static_cast<redisReply*>(reply))) {
            state->onMessage(message->first, message->second);
        }
    }
};

RedisConnection::RedisConnection(asio::any_io_executor executor, const RedisAddress& address,
                                 Use use, std::function<void()> onLost)
    : m_state(std::make_shared<State>(std::move(executor))) {
    auto* context = address.socketPath.empty()
                        ? redisAsyncConnect(address.host.c_str(), address.port)
                        : redisAsyncConnectUnix(address.socketPath.c_str());
    if (context == nullptr) throw std::runtime_error("Cannot connect to Redis (out of memory).");
    if (context->err != 0) {
        std::string reason = context->errstr;
        redisAsyncFree(context);
        throw std::runtime_error("Cannot connect to Redis at " + address.describe() + " (" +
                                 reason + ").");
    }
    m_state->context = context;
    // The reader keeps its buffer, which reads fill directly, instead of growing it anew for
    // every large reply.
    context->c.reader->maxbuf = 0;
    if (use == Use::commands) {
        context->c.reader->fn = redisValueFunctions();
        m_state->buildsValues = true;
    }
    m_state->onLost = std::move(onLost);
    m_state->socket.assign(context->c.fd);
    context->data = m_state.get();
    context->ev.data = m_state.get();
    context->ev.addRead = State::addRead;
    context->ev.delRead = State::delRead;
    context->ev.addWrite = State::addWrite;
    context->ev.delWrite = State::delWrite;
    context->ev.cleanup = State::cleanup;
    redisAsyncSetConnectCallback(context, State::connected);
    redisAsyncSetDisconnectCallback(context, State::disconnected);
}

RedisConnection::~RedisConnection() {
    m_state->closing = true;
    if (m_state->context != nullptr) redisAsyncFree(m_state->context);
    m_state->context = nullptr;
}

namespace {

/// Sends a command of string or string_view arguments, which hiredis copies before it returns.
template <class Arguments>
void sendCommand(const std::shared_ptr<RedisConnection::State>& state, const Arguments& arguments,
                 RedisConnection::Answer answer);

}  // namespace

void RedisConnection::command(const std::vector<std::string>& arguments, Answer answer) {
    sendCommand(m_state, arguments, std::move(answer));
}

void RedisConnection::command(std::span<const std::string_view> arguments, Answer answer) {
    sendCommand(m_state, arguments, std::move(answer));
}

namespace {

template <class Arguments>
void sendCommand(const std::shared_ptr<RedisConnection::State>& state, const Arguments& arguments,
                 RedisConnection::Answer answer) {
    if (state->context == nullptr || state->lost) {
        // Answered later, as a reply would be, never from inside the caller.
        asio::post(state->socket.get_executor(), [answer = std::move(answer), state] {
            if (!state->closing) answer(std::nullopt);
        });
        return;
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(arguments.size());
    lengths.reserve(arguments.size());
    for (const auto& argument : arguments) {
        argv.push_back(argument.data());
        lengths.push_back(argument.size());
    }
    auto* boxed = new RedisConnection::Answer(std::move(answer));
    if (redisAsyncCommandArgv(state->context, RedisConnection::State::answered, boxed,
                              int(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
        std::unique_ptr<RedisConnection::Answer> failed(boxed);
        asio::post(state->socket.get_executor(), [answer = std::move(*failed), state] {
            if (!state->closing) answer(std::nullopt);
        });
    }
}

}  // namespace

void RedisConnection::subscribe(
    const std::string& channel,
    std::function<void(const std::string&, const std::string&)> onMessage) {
    m_state->onMessage = std::move(onMessage);
    if (m_state->context == nullptr) return;
    const char* argv[] = {"SUBSCRIBE", channel.data()};
    std::size_t lengths[] = {9, channel.size()};
    redisAsyncCommandArgv(m_state->context, State::published, nullptr, 2, argv, lengths);
}

void RedisConnection::unsubscribe(const std::string& channel) {
    if (m_state->context == nullptr) return;
    const char* argv[] = {"UNSUBSCRIBE", channel.data()};
    std::size_t lengths[] = {11, channel.size()};
    redisAsyncCommandArgv(m_state->context, State::published, nullptr, 2, argv, lengths);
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
