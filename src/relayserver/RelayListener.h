#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "relayserver/Admission.h"
#include "relayserver/RelayServer.h"

namespace boost::asio::ssl {
class context;
}

namespace quintarrow {

/// Where the relay accepts connections: a TCP socket bound at once, with TLS when the options
/// name a certificate and a key. Its accept loop hands over each connection that `Admission`
/// lets in and closes the others unread.
///
/// Thread: only on the relay's serving thread, but for `failedAccepts()`.
class RelayListener {
public:
    /// A connection let in, with the address it comes from.
    using Accepted =
        std::function<void(boost::asio::ip::tcp::socket socket, boost::asio::ip::address from)>;

    /// Loads the certificate and binds. Throws `std::runtime_error` with a readable text when the
    /// certificate or key cannot be loaded or the address cannot be bound.
    RelayListener(boost::asio::io_context& io, const RelayServerOptions& options,
                  Admission& admission);
    ~RelayListener();

    RelayListener(const RelayListener&) = delete;
    RelayListener& operator=(const RelayListener&) = delete;

    std::uint16_t port() const { return m_port; }
    /// The TLS server context, or nothing for plain WebSocket.
    boost::asio::ssl::context* tls() const { return m_tls.get(); }

    /// Accepts until `stop()`. The caller keeps the listener alive meanwhile.
    boost::asio::awaitable<void> run(Accepted accepted);
    /// Stops accepting: the socket is closed and `run` returns.
    void stop();

    /// `accept` calls that failed. Any thread.
    std::size_t failedAccepts() const { return m_failedAccepts.load(); }

private:
    Admission& m_admission;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_acceptBackoff;
    std::unique_ptr<boost::asio::ssl::context> m_tls;
    std::uint16_t m_port = 0;
    bool m_stopping = false;
    std::atomic<std::size_t> m_failedAccepts{0};
};

}  // namespace quintarrow
