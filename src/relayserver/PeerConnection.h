#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/RelayEvent.h"
#include "relayserver/Admission.h"
#include "relayserver/RoomStore.h"

namespace boost::asio::ssl {
class context;
}

namespace quintarrow {

/// What a device's connection uses of the relay around it; all of it outlives the
/// connection's conversation.
struct PeerContext {
    boost::asio::io_context& io;
    Admission& admission;
    RoomStore& store;
    /// Set once the relay stops: connections then read no further.
    const bool& stopping;
    std::atomic<std::size_t>& joins;
    std::atomic<std::size_t>& envelopesKept;
    /// Bytes of the messages being received on all connections; with the envelopes the store
    /// keeps in memory, never more than `memoryLimit`.
    std::atomic<std::size_t>& receivingBytes;
    std::size_t memoryLimit;
    /// A message being received must grow by `messageProgressStep` bytes (or end) within this.
    std::chrono::steady_clock::duration messageProgressDeadline;
};

/// How much a message must grow within `PeerContext::messageProgressDeadline`.
inline constexpr std::size_t messageProgressStep = 1024 * 1024;

/// A device's connection: its WebSocket (over TLS where the relay speaks it), the queue of
/// messages for it with its bound, and its conversation, `hello` then envelopes. The rooms see
/// it as a `RoomMember`.
///
/// Thread: only on the relay's serving thread. Owned through `std::shared_ptr`; its coroutines
/// keep it alive.
class PeerConnection : public RoomMember, public std::enable_shared_from_this<PeerConnection> {
public:
    /// How long a device gets to take the close frame before its socket is dropped.
    static constexpr auto closeDeadline = std::chrono::seconds(2);

    ~PeerConnection() override;

    const std::string& room() const override { return m_room; }
    const RelayDevice& device() const override { return m_device; }
    bool receives() const override { return m_receives; }
    const std::optional<std::string>& resumeAfter() const override { return m_resumeAfter; }

    /// Queues a message. A reader that falls more than the queue bound behind gets an `error`
    /// and a close instead, and what was queued for it is freed at once.
    void send(SharedBytes bytes, bool binary) override;
    void sendKept(SharedBytes bytes, bool binary) override;
    void drop(SharedBytes error) override;

    /// The connection's whole life as the relay serves it: the TLS handshake, the upgrade
    /// request (refused when `Admission` says so), the `hello` within 10 seconds of the
    /// connection, then envelopes until the device or the relay ends it. Returns once nothing
    /// more is read; `finish` follows.
    virtual boost::asio::awaitable<void> serve(PeerContext context) = 0;
    /// Leaves the room and closes, once `serve` has returned.
    void finish(RoomStore& store);

    /// Closes with status 1001 (going away): the relay is stopping.
    void goAway();

protected:
    struct Outgoing {
        SharedBytes bytes;
        bool binary = false;
        /// Counts against the queue bound: everything but a joining device's backlog.
        bool bounded = true;
    };

    PeerConnection(boost::asio::any_io_executor executor, std::size_t queueByteLimit,
                   std::atomic<std::size_t>& queuedTotal);

    /// Ends the connection: with a close frame of this status once the WebSocket is open (and
    /// by dropping the socket should the device not take it in time), by dropping the socket
    /// before that.
    void beginClose(std::optional<std::uint16_t> status);
    virtual void abort() noexcept = 0;
    /// Writes what is queued, one message at a time, unless a write is under way; once the
    /// connection is closing, its farewell and close frame instead.
    virtual void writeNext() = 0;

    /// Drops the connection, telling the device why, unless `messageArriving` comes again or
    /// `messageDone` comes within `deadline`.
    void messageArriving(std::chrono::steady_clock::duration deadline);
    void messageDone();

    void joinAs(std::string room, RelayDevice device, bool receives,
                std::optional<std::string> resumeAfter);

    void enqueue(Outgoing message);
    bool nothingQueued() const { return m_nextOut == m_queue.size(); }
    /// Takes the oldest queued message out; the queue must not be empty.
    Outgoing takeNext();
    void removed(const Outgoing& message);
    void clearQueue();

    /// Messages not yet taken start at `m_nextOut`. A vector, unlike a deque, holds no block
    /// while empty, as the queues of most connections are most of the time.
    std::vector<Outgoing> m_queue;
    std::size_t m_nextOut = 0;
    boost::asio::any_io_executor m_executor;
    /// Timers made when first needed: most connections never close while a message arrives
    /// slowly, or at all for a long time.
    std::unique_ptr<boost::asio::steady_timer> m_abortTimer;
    std::unique_ptr<boost::asio::steady_timer> m_messageDeadline;
    bool m_joined = false;
    bool m_closing = false;
    bool m_open = false;
    std::optional<std::uint16_t> m_closeStatus;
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
    std::optional<std::string> m_resumeAfter;
};

/// A connection on an accepted socket, speaking TLS when `tls` is given. Its queued bytes count
/// in `queuedTotal`, which outlives it.
std::shared_ptr<PeerConnection> makePeerConnection(boost::asio::ip::tcp::socket socket,
                                                   boost::asio::ssl::context* tls,
                                                   std::size_t queueByteLimit,
                                                   std::atomic<std::size_t>& queuedTotal);

}  // namespace quintarrow
