#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relayserver/RelayServer.h"

namespace quintarrow {

/// An upgrade request the relay answers with an HTTP error instead of a WebSocket.
struct UpgradeRefusal {
    /// The HTTP status: 400 for a request that is not an upgrade, 401 for a wrong token.
    unsigned status = 0;
    /// The response's text.
    std::string_view text;
};

/// Who may use the relay: the bearer tokens it accepts (replaced while it runs, on SIGHUP), and
/// how many connections it holds at once, in total and from one IP address.
///
/// Thread: only on the relay's serving thread, but for the counts.
class Admission {
public:
    /// Accepts `options.token` and `options.tokens`, and holds `options.maxConnections` and
    /// `options.maxConnectionsPerAddress`. Throws `std::runtime_error` when there is no token that
    /// is not empty.
    explicit Admission(const RelayServerOptions& options);

    /// Accepts `token` and `tokens` from now on instead of the tokens given so far; connections
    /// already open stay. Throws `std::runtime_error` when there is no token that is not empty.
    void setTokens(const std::string& token, const std::vector<std::string>& tokens);

    /// Why an upgrade request with this Authorization header is refused, if it is.
    std::optional<UpgradeRefusal> refusal(bool upgrade, std::string_view authorization);

    /// Counts a connection from `address` until `release(address)`; false (the connection is
    /// to be closed unread) when a limit has been reached.
    bool admit(const boost::asio::ip::address& address);
    void release(const boost::asio::ip::address& address);

    /// Any thread.
    std::size_t rejectedUpgrades() const { return m_rejectedUpgrades.load(); }
    std::size_t refusedConnections() const { return m_refusedConnections.load(); }
    std::size_t connections() const { return m_connections.load(); }

private:
    bool authorized(std::string_view header) const;

    std::vector<std::string> m_expectedAuthorizations;
    std::size_t m_maxConnections;
    std::size_t m_maxConnectionsPerAddress;
    std::map<boost::asio::ip::address, std::size_t> m_connectionsFrom;
    std::atomic<std::size_t> m_rejectedUpgrades{0};
    std::atomic<std::size_t> m_refusedConnections{0};
    std::atomic<std::size_t> m_connections{0};
};

}  // namespace quintarrow
