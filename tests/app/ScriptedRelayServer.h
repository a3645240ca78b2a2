#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace quintarrow::test {

/// What a `ScriptedRelayServer` does on each connection after it has read the client's hello
/// and sent its welcome (which announces the device "test-sender", named "Test phone").
struct RelayScript {
    /// Binary messages sent in order, on every connection.
    std::vector<std::vector<std::uint8_t>> messages;
    /// The largest frame they are sent in (at least 8); 0 sends each as a single frame.
    std::size_t frameBytes = 4096;
    /// Then a text frame that is not UTF-8, a protocol violation.
    bool invalidFrame = false;
    /// Then the first connection is dropped without a close frame; later ones are kept.
    bool dropFirstConnection = false;
};

/// A relay on loopback (`ws`) that misbehaves on purpose: it accepts any token, follows its
/// script, and then never answers anything again (no close frame, no pong) until the client
/// goes away or the server is destroyed.
class ScriptedRelayServer {
public:
    explicit ScriptedRelayServer(RelayScript script);
    ~ScriptedRelayServer();

    std::string url() const;
    /// Connections whose upgrade it accepted so far.
    std::size_t connections() const { return *m_connections; }

private:
    std::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<std::atomic<std::size_t>> m_connections;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

}  // namespace quintarrow::test
