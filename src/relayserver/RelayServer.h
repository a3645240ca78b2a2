#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace quintarrow {

/// How a relay listens and what it keeps.
struct RelayServerOptions {
    /// A numeric IPv4 or IPv6 address.
    std::string address = "127.0.0.1";
    /// 0 lets the operating system choose; `RelayServer::port()` tells which.
    std::uint16_t port = 0;
    /// The relay token that every upgrade request must carry as its bearer credential; any of
    /// `tokens` is accepted too.
    std::string token;
    std::vector<std::string> tokens;
    /// Both set: the relay speaks TLS (`wss`) with this PEM certificate chain and key.
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
    /// Bytes of envelopes kept per room for devices that join later; the oldest go first. The
    /// newest envelope is kept even when it alone is larger.
    std::size_t roomByteLimit = std::size_t{128} * 1024 * 1024;
    /// Bytes of envelopes the relay holds in its memory: those being received, with those kept
    /// in all rooms of the memory store (which go, soonest to expire first, to make room). A
    /// message that does not fit is read to its end, not kept, and answered with an `error`.
    std::size_t totalByteLimit = std::size_t{1024} * 1024 * 1024;
    /// A message being received must grow by 1 MiB or end within this; a device whose message
    /// stops arriving gets an `error` and is closed (status 1013), and what it sent is freed.
    std::chrono::milliseconds messageProgressDeadline = std::chrono::seconds(30);
    /// How long an envelope is kept at most; the `expiresAt` of its header may shorten that.
    std::chrono::milliseconds keepFor = std::chrono::hours(24 * 7);
    /// Bytes queued for one connection, besides the kept envelopes it gets on joining (the room
    /// bound limits those); a device that falls further behind gets an `error` and is closed
    /// (status 1013, try again later), and what was queued for it is freed.
    std::size_t queueByteLimit = std::size_t{96} * 1024 * 1024;
    /// Connections open at once, in total and from one IP address; more are closed unread.
    std::size_t maxConnections = 1000;
    std::size_t maxConnectionsPerAddress = 50;
    /// Where rooms live: empty for this process's memory.
    std::string store;
};

/// The relay behind `quintarrow relay`, also started in-process by tests: speaks the Quintarrow
/// relay conversation over WebSocket (ws, or wss when given a certificate): bearer-token check
/// at the upgrade (401 otherwise), rooms with presence, `ack` once an envelope is kept for its
/// room, delivery to the room's other devices and to devices that join later (not to send-only
/// connections), `error` for envelopes over 64 MiB. Everything it holds is bounded: the bytes
/// kept per room and in total, how long they are kept, the bytes queued per connection, the
/// connections in total and per address, the size of a `hello`. Rooms live in a `RoomStore`
/// (memory by default). It logs nothing, least of all a token or a payload.
///
/// Thread: serves on a thread of its own; the members may be called from any one thread.
class RelayServer {
public:
    /// Listens at once. Throws `std::runtime_error` with a readable text when the address
    /// cannot be bound, the token is empty, or the certificate or key cannot be loaded.
    explicit RelayServer(RelayServerOptions options);
    /// Stops (see `stop()`).
    ~RelayServer();

    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    /// The bound port.
    std::uint16_t port() const noexcept { return m_port; }
    /// Where clients connect: `ws://ADDRESS:PORT/` or `wss://ADDRESS:PORT/`.
    std::string url() const;

    /// Stops accepting, closes every connection with status 1001 (going away) within a couple
    /// of seconds, and waits for the serving thread. Idempotent; never fails.
    void stop() noexcept;

    /// What the relay has seen so far, for tests.
    struct Counts {
        std::size_t rejectedUpgrades = 0;
        std::size_t joins = 0;
        std::size_t envelopesKept = 0;
        /// Connections closed unread at a connection limit.
        std::size_t refusedConnections = 0;
        /// `accept` calls that failed (for example out of descriptors).
        std::size_t failedAccepts = 0;
        /// What is held now: open connections, rooms, envelopes and bytes kept in them (in this
        /// process), bytes queued for connections.
        std::size_t connections = 0;
        std::size_t rooms = 0;
        std::size_t keptEnvelopes = 0;
        std::size_t keptBytes = 0;
        std::size_t queuedBytes = 0;
        /// Bytes of the messages being received.
        std::size_t receivingBytes = 0;
    };
    Counts counts() const;

    /// Accepts these tokens from now on, instead of the ones given so far; connections already
    /// open stay. Throws `std::runtime_error` when there is no token that is not empty.
    void replaceTokens(std::vector<std::string> tokens);

    class Server;

private:
    // Declared first so that it goes last: connections still queued in it own the server.
    std::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<Server> m_server;
    std::uint16_t m_port = 0;
    bool m_secure = false;
    std::string m_address;
    std::thread m_thread;
};

}  // namespace quintarrow
