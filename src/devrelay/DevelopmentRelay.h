#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace quintarrow {

/// How a development relay listens and what it keeps.
struct DevelopmentRelayOptions {
    /// A numeric IPv4 or IPv6 address.
    std::string address = "127.0.0.1";
    /// 0 lets the operating system choose; `DevelopmentRelay::port()` tells which.
    std::uint16_t port = 0;
    /// The relay token that every upgrade request must carry as its bearer credential.
    std::string token;
    /// Both set: the relay speaks TLS (`wss`) with this PEM certificate chain and key.
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
    /// Bytes of envelopes kept per room for devices that join later; the oldest go first. The
    /// newest envelope is kept even when it alone is larger.
    std::size_t roomByteLimit = std::size_t{256} * 1024 * 1024;
};

/// A relay for tests, demos and local use that speaks the Quintarrow relay conversation over
/// WebSocket (ws, or wss when given a certificate): bearer-token check at the upgrade (401
/// otherwise), rooms with presence, `ack` once an envelope is kept for its room, delivery to the
/// room's other devices and to devices that join later, `error` for envelopes over 64 MiB.
/// It keeps everything in memory and logs nothing, least of all a token or a payload. Not a
/// production service.
///
/// Thread: serves on a thread of its own; the members may be called from any one thread.
class DevelopmentRelay {
public:
    /// Listens at once. Throws `std::runtime_error` with a readable text when the address
    /// cannot be bound, the token is empty, or the certificate or key cannot be loaded.
    explicit DevelopmentRelay(DevelopmentRelayOptions options);
    /// Stops (see `stop()`).
    ~DevelopmentRelay();

    DevelopmentRelay(const DevelopmentRelay&) = delete;
    DevelopmentRelay& operator=(const DevelopmentRelay&) = delete;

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
    };
    Counts counts() const;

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
