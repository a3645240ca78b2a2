/*
 * Keeps a connection to the relay going and offers its events as a stream. One coroutine, run,
 * loops on a strand: it connects, says hello, turns readings into events for a mailbox and waits
 * before the next try. A send starts its own coroutine on the same strand and learns the result
 * through a second mailbox. The hello, envelopes and an orderly close take turns through a write
 * lock. Disconnecting sets a flag that the coroutines check after they have been suspended, so a
 * new suspension point needs such a check too.
 */
#include "client/RelayClient.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "client/EnvelopeUpload.h"
#include "client/Mailbox.h"
#include "client/RelaySession.h"
#include "client/RelayTransport.h"
#include "protocol/RelayAddress.h"
#include "protocol/RelayMessages.h"

namespace quintarrow {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

RelayHello helloFor(const RelayConfiguration& configuration,
                    std::optional<std::string> resumeAfter) {
    return {configuration.roomID,
            {configuration.deviceID, configuration.deviceName},
            configuration.receive,
            std::move(resumeAfter)};
}

}  // namespace

// Shared by the client, its event stream and the running coroutines, each of which holds a
// shared_ptr. It can therefore outlive the RelayClient until the last coroutine has returned.
class RelayClient::State : public std::enable_shared_from_this<RelayClient::State> {
public:
    using SendOutcome = Mailbox<std::string>;

    // Members are initialised in the order of their declaration: the strand must stay ahead of the
    // transport, timer and lock built on it, and the configuration ahead of the resume position
    // copied from it.
    State(asio::any_io_executor executor, RelayConfiguration configuration)
        : m_strand(asio::make_strand(executor)),
          m_configuration(std::move(configuration)),
          m_resumeAfter(m_configuration.resumeAfter),
          m_events(std::make_shared<Mailbox<RelayEvent>>()),
          m_transport(m_strand),
          m_backoff(m_strand),
          m_writeLock(m_strand, 1),
          m_random(std::random_device{}()) {}

    void start() { asio::co_spawn(m_strand, run(shared_from_this()), asio::detached); }

    // Moves a position forward only where the configuration gave one; without it the hello goes on
    // carrying none. The new value takes effect with the next hello, not on the current
    // connection.
    void resumeAfter(std::string position) {
        std::lock_guard lock(m_resumeLock);
        if (m_resumeAfter) m_resumeAfter = std::move(position);
    }

    // May be called from any thread and repeatedly; the exchange lets the first call alone do the
    // work. The mailbox is closed right here, so a waiting reader is released without waiting for
    // the strand, while the transport, timer and session are left to stopOnStrand.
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

    // Runs on the strand and reports through outcome, where an empty text means success and any
    // other text becomes the RelayError of send. The parameters are taken by value because the
    // coroutine is detached and may outlast its caller.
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
        // Remembered before waiting for the lock: the connection may be replaced meanwhile, and an
        // envelope accepted for one connection is not written to the next.
        auto session = self->m_session;
        co_await self->lockWrites();
        // The sender stopped waiting while this envelope was queued, so nothing is written or
        // reported. This is the last look at the flag: once begun, a message is written to its end
        // or to an error, since half a message would spoil the connection for the others.
        if (*abandoned) {
            self->unlockWrites();
            co_return;
        }
        if (session != self->m_session || !self->m_connected || self->m_stopped) {
            self->unlockWrites();
            finish("The connection to the relay was lost before sending.");
            co_return;
        }
        // The strand's inner executor lets the next part be sealed off the strand while the
        // current one is written. The lock is held across all parts, so no hello, close frame or
        // other envelope comes between them.
        const auto ec = co_await writeEnvelopeInParts(
            *session, *envelope, self->m_strand.get_inner_executor(), progress);
        self->unlockWrites();
        finish(ec ? "The connection to the relay was lost while sending." : "");
    }

    ClientStrand m_strand;

private:
    // Each pass is one connection attempt with its cleanup. Failed and ended results leave the
    // loop; a transient one is reported as Disconnected and Reconnecting, then retried after the
    // backoff.
    static asio::awaitable<void> run(std::shared_ptr<State> self) {
        // A negative maximum becomes 0 first, because std::clamp requires its lower bound not to
        // exceed the upper one.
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
                    session->abortAfter(RelaySession::closeDeadline);
                } else {
                    session->abort();
                }
            }
            // Cleared before the outcome is reported and before the wait, so that a send made
            // between two connections is refused at once.
            self->m_connected = false;
            self->m_session.reset();
            if (self->m_stopped) break;
            if (result.kind == AttemptResult::Kind::failed) {
                self->emit(relay_event::Failed{result.text});
                break;
            }
            if (result.kind == AttemptResult::Kind::ended) break;
            // Only a welcome resets the backoff. A relay that accepts connections but drops them
            // before its welcome is thus retried at growing intervals.
            if (result.welcomed) {
                delay = firstDelay;
                attempt = 0;
            }
            if (!self->emit(relay_event::Disconnected{result.text})) break;
            ++attempt;
            auto jittered = self->jitter(delay);
            if (!self->emit(relay_event::Reconnecting{attempt, jittered})) break;
            // Nothing suspends between the check in emit and this wait, so a stop that comes later
            // finds the timer already waiting and its cancel wakes it. The wait's error is
            // ignored, as the loop condition then sees m_stopped.
            self->m_backoff.expires_after(std::chrono::milliseconds(jittered));
            co_await self->m_backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            // Comparing with half the maximum keeps the doubling from overflowing or passing it.
            // With a first delay of 1000 and a maximum of 30000 the delays are 1000, 2000, 4000,
            // 8000, 16000 and then 30000, since 16000 is over 15000.
            delay = delay > maxDelay / 2 ? maxDelay : delay * 2;
        }
        self->m_connected = false;
        self->m_session.reset();
        // The end waits behind the events still unread; disconnect() drops them all.
        self->m_events->end();
    }

    // Varies the wait by up to a fifth either way, so that clients cut off together do not all
    // return together: 1000 gives 800 to 1200. The unvaried delay is what run doubles, so the
    // variation does not build up.
    std::int64_t jitter(std::int64_t delay) {
        std::uniform_real_distribution<double> factor(0.8, 1.2);
        return std::llround(double(delay) * factor(m_random));
    }

    // False once the stream has been closed or disconnect() was called, which tells the caller to
    // give up.
    bool emit(RelayEvent event) { return m_events->push(std::move(event)) && !m_stopped; }

    // The channel has room for one element, and a full channel means the lock is held: a second
    // send waits until unlockWrites takes the element out. Each lock needs exactly one unlock, on
    // every path; a surplus one would release somebody else's.
    asio::awaitable<void> lockWrites() {
        co_await m_writeLock.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
    }
    void unlockWrites() {
        m_writeLock.try_receive([](error_code) {});
    }

    // Ends whatever run may be suspended in. Without a session there is no connection to close,
    // and run stops at its next look at m_stopped.
    void stopOnStrand() {
        m_transport.cancel();
        m_backoff.cancel();
        if (auto session = m_session) {
            asio::co_spawn(m_strand, closeSession(shared_from_this(), session), asio::detached);
        }
    }

    static asio::awaitable<void> closeSession(std::shared_ptr<State> self,
                                              std::shared_ptr<RelaySession> session) {
        // A write under way (an envelope of many megabytes) would hold the close frame back;
        // disconnecting must be prompt, so the socket is dropped instead.
        if (self->m_writeLock.try_send(error_code{})) {
            // Also when the connection is already closing and Beast holds the close frame back.
            session->abortAfter(RelaySession::closeDeadline);
            co_await session->close();
            self->unlockWrites();
        } else {
            session->abort();
        }
    }

    // One attempt from address to end of conversation. An address that does not parse or a session
    // that cannot be made is final, because a retry would meet the same configuration; a failed
    // lookup is transient.
    asio::awaitable<AttemptResult> attempt() {
        std::optional<RelayAddress> address;
        try {
            address = RelayAddress::parse(m_configuration.relayURL);
        } catch (const RelayURLError& error) {
            co_return AttemptResult::failed(error.what());
        }
        auto [ec, endpoints] = co_await m_transport.resolve(*address);
        // Looked at before the error, as a lookup cut short by disconnect() would otherwise be
        // taken for a relay that cannot be found.
        if (m_stopped) co_return AttemptResult::ended();
        if (ec) co_return AttemptResult::transient(describe("The relay could not be found", ec));
        auto session = m_transport.makeSession(address->secure);
        if (!session) co_return AttemptResult::failed("The secure connection could not be set up.");
        co_return co_await converse(session, *address, endpoints);
    }

    asio::awaitable<AttemptResult> converse(std::shared_ptr<RelaySession> session,
                                            const RelayAddress& address,
                                            const tcp::resolver::results_type& endpoints) {
        // Published before connecting, so that stopOnStrand can also close a connection still
        // being set up. Sends stay refused until m_connected is set.
        m_session = session;
        if (auto ended = co_await session->connect(address, endpoints, m_configuration.relayToken,
                                                   m_stopped)) {
            co_return std::move(*ended);
        }

        // The resume position is read afresh for each connection. The text must stay in this frame
        // until the write is done, because asio::buffer refers to it without copying.
        auto hello = helloMessage(helloFor(m_configuration, resumePosition()));
        co_await lockWrites();
        auto helloError = co_await session->writeText(asio::buffer(hello));
        unlockWrites();
        if (m_stopped) co_return AttemptResult::ended();
        if (helloError) {
            co_return AttemptResult::transient(describe("The relay connection failed", helloError));
        }

        bool welcomed = false;
        // A relay's `position` belongs to the envelope right after it, and to nothing else.
        std::optional<std::string> position;
        for (;;) {
            auto reading = co_await session->read();
            if (m_stopped) co_return AttemptResult::ended();
            switch (reading.end) {
                case RelayReading::End::none:
                    break;
                case RelayReading::End::closedByPolicy:
                    co_return AttemptResult::ended();
                case RelayReading::End::closed:
                    co_return AttemptResult::transient("The relay closed the connection.",
                                                       welcomed);
                case RelayReading::End::timedOut:
                    if (!welcomed) {
                        co_return AttemptResult::transient(
                            "The relay did not answer within 10 seconds.");
                    }
                    co_return AttemptResult::transient("The relay stopped answering.", welcomed);
                case RelayReading::End::lost:
                    co_return AttemptResult::transient(
                        describe("The connection to the relay was lost", reading.error), welcomed);
            }
            // Set before the event of this reading is passed on, so a reader that sends in answer
            // to it finds the client connected.
            if (reading.welcome && !welcomed) {
                welcomed = true;
                session->keepOwnTime();
                m_connected = true;
            }
            // Kept for the next reading only, which is why continue skips the reset below. Two
            // positions in a row leave the later one; a position followed by anything but an
            // envelope is dropped, and a later envelope then arrives without it.
            if (reading.position) {
                position = std::move(reading.position);
                continue;
            }
            if (auto* received =
                    reading.event ? std::get_if<relay_event::Received>(&*reading.event) : nullptr) {
                if (position) received->position = std::move(*position);
            }
            position.reset();
            if (reading.event && !emit(std::move(*reading.event))) co_return AttemptResult::ended();
        }
    }

    std::optional<std::string> resumePosition() {
        std::lock_guard lock(m_resumeLock);
        return m_resumeAfter;
    }

    RelayConfiguration m_configuration;
    // Guards m_resumeAfter, which callers change from their own threads while the strand reads it
    // for a hello.
    std::mutex m_resumeLock;
    std::optional<std::string> m_resumeAfter;
    std::shared_ptr<Mailbox<RelayEvent>> m_events;
    // Atomic because stop() sets it from any thread; it is never cleared, so a stopped client
    // cannot be started again.
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_streamOver{false};

    // Used only on the strand.
    RelayTransport m_transport;
    asio::steady_timer m_backoff;
    asio::experimental::channel<void(error_code)> m_writeLock;
    std::shared_ptr<RelaySession> m_session;
    // True from the relay's welcome until run cleans up after the attempt.
    bool m_connected = false;
    std::mt19937 m_random;
};

namespace {

// Holds the state rather than the client, so a stream kept after the client is gone can still be
// asked and simply yields nothing.
class ClientEventStream final : public RelayEventStream {
public:
    explicit ClientEventStream(std::shared_ptr<RelayClient::State> state)
        : m_state(std::move(state)) {}

    asio::awaitable<std::optional<RelayEvent>> next() override {
        // A copy in the coroutine's frame keeps the state alive even if the stream is destroyed
        // while a take is pending.
        auto state = m_state;
        co_return co_await state->next();
    }

private:
    std::shared_ptr<RelayClient::State> m_state;
};

}  // namespace

RelayClient::RelayClient(asio::any_io_executor executor, RelayConfiguration configuration)
    : m_state(std::make_shared<State>(std::move(executor), std::move(configuration))) {}

// Does not wait: the coroutines finish on their own with the state they share.
RelayClient::~RelayClient() { disconnect(); }

// The first call opens the connection and later calls return the same stream. Until then a send
// fails as not connected.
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

// The writing runs detached on the strand, so cancelling this coroutine does not cut a message off
// halfway; it only sets abandoned, which withdraws an envelope still waiting for the lock. Throws
// RelayError with the reason on failure, or operation_aborted when the wait itself was cancelled.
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

void RelayClient::resumeAfter(std::string position) { m_state->resumeAfter(std::move(position)); }

void RelayClient::disconnect() noexcept { m_state->stop(); }

}  // namespace quintarrow
