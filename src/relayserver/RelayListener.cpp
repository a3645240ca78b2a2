/*
 * Opens the listening socket and accepts connections until told to stop. The constructor does all
 * the work that can fail for good, loading the TLS files, binding and listening, and throws before
 * any coroutine runs. The accept loop then passes each new socket through the address check and
 * the shared admission object to the caller's handler. Failed accepts slow the loop down but don't
 * end it; only the stop flag does.
 */
#include "relayserver/RelayListener.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace quintarrow {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto acceptBackoffFirst = std::chrono::milliseconds(10);
constexpr auto acceptBackoffMost = std::chrono::milliseconds(1000);

}  // namespace

RelayListener::RelayListener(asio::io_context& io, const RelayServerOptions& options,
                             Admission& admission)
    : m_admission(admission), m_acceptor(io), m_acceptBackoff(io) {
    // Either file switches TLS on, and then both are required, so a half-finished configuration
    // throws instead of falling back to plain WebSocket.
    if (!options.certificateFile.empty() || !options.keyFile.empty()) {
        if (options.certificateFile.empty() || options.keyFile.empty()) {
            throw std::runtime_error("TLS needs both a certificate and a key.");
        }
        try {
            m_tls = std::make_unique<ssl::context>(ssl::context::tls_server);
            m_tls->use_certificate_chain_file(options.certificateFile.string());
            m_tls->use_private_key_file(options.keyFile.string(), ssl::context::pem);
            SSL_CTX_set_min_proto_version(m_tls->native_handle(), TLS1_2_VERSION);
        } catch (const boost::system::system_error& error) {
            throw std::runtime_error("The TLS certificate or key could not be loaded (" +
                                     error.code().message() + ").");
        }
    }
    error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) throw std::runtime_error("\"" + options.address + "\" is not an IP address.");
    tcp::endpoint endpoint(address, options.port);
    auto where = options.address + ":" + std::to_string(options.port);
    // The chain stops at the first step that fails, so `ec` still holds that step's error for the
    // message below.
    if (m_acceptor.open(endpoint.protocol(), ec) ||
        m_acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
        m_acceptor.bind(endpoint, ec) ||
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
        throw std::runtime_error("Cannot listen on " + where + " (" + ec.message() + ").");
    }
    // Asks the socket, because an option port of 0 is replaced by the one the system picked.
    m_port = m_acceptor.local_endpoint().port();
}

RelayListener::~RelayListener() = default;

asio::awaitable<void> RelayListener::run(Accepted accepted) {
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
        auto [ec, socket] = co_await m_acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        // Tested before `ec`: closing the acceptor also completes the accept with an error, which
        // must not count as a failed accept.
        if (m_stopping) co_return;
        if (ec) {
            // Out of descriptors or memory the pending connection stays queued and the next
            // accept fails at once: wait instead of spinning, longer while it lasts.
            ++m_failedAccepts;
            // Doubles within the bounds: 0 becomes 10 ms, then 20, 40, up to 640, and 1280 is cut
            // to 1000. A successful accept resets it to 0.
            backoff = std::clamp(backoff * 2, acceptBackoffFirst, acceptBackoffMost);
            m_acceptBackoff.expires_after(backoff);
            co_await m_acceptBackoff.async_wait(asio::as_tuple(asio::use_awaitable));
            if (m_stopping) co_return;
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        // Fails when the device is already gone. This precedes `admit`, so skipping the socket
        // leaves nothing to release.
        auto remote = socket.remote_endpoint(ec);
        if (ec) continue;
        auto address = remote.address();
        // Closed unread: the cheapest answer to a flood.
        if (!m_admission.admit(address)) continue;
        // Small messages go out at once, not after the device acknowledges the one before.
        socket.set_option(tcp::no_delay(true), ec);
        accepted(std::move(socket), address);
    }
}

// The flag goes first, since both waits in `run` look at it when they wake. Closing ends a pending
// accept, cancelling ends a backoff wait.
void RelayListener::stop() {
    m_stopping = true;
    error_code ignored;
    m_acceptor.close(ignored);
    m_acceptBackoff.cancel();
}

}  // namespace quintarrow
