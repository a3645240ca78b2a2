/*
 * Decides who gets onto the relay in two separate checks: admit() and release() count open
 * connections against a total and a per-address limit, while refusal() judges an upgrade request
 * by its Authorization header. Tokens are kept as whole `Bearer ...` header values, so a header is
 * matched in full without being parsed.
 */
#include "relayserver/Admission.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "protocol/RelayMessages.h"

namespace quintarrow {

Admission::Admission(const RelayServerOptions& options)
    : m_maxConnections(options.maxConnections),
      m_maxConnectionsPerAddress(options.maxConnectionsPerAddress) {
    setTokens(options.token, options.tokens);
}

void Admission::setTokens(const std::string& token, const std::vector<std::string>& tokens) {
    // Built aside and moved in at the end, so a call with no usable token throws and leaves the
    // tokens in force unchanged.
    std::vector<std::string> expected;
    if (!token.empty()) expected.push_back("Bearer " + token);
    for (const auto& more : tokens) {
        if (!more.empty()) expected.push_back("Bearer " + more);
    }
    if (expected.empty()) throw std::runtime_error("The relay token is empty.");
    m_expectedAuthorizations = std::move(expected);
}

std::optional<UpgradeRefusal> Admission::refusal(bool upgrade, std::string_view authorization) {
    if (!upgrade) return UpgradeRefusal{400, "This is a Quintarrow relay; connect with WebSocket."};
    if (!authorized(authorization)) {
        ++m_rejectedUpgrades;
        return UpgradeRefusal{401, relay_text::tokenMissingOrWrong};
    }
    return std::nullopt;
}

bool Admission::authorized(std::string_view header) const {
    // Same length first (the length of a token is no secret), then every byte compared
    // whatever the earlier ones were, and every token tried whichever matched.
    bool matched = false;
    for (const auto& expected : m_expectedAuthorizations) {
        matched |= header.size() == expected.size() &&
                   CRYPTO_memcmp(header.data(), expected.data(), header.size()) == 0;
    }
    return matched;
}

bool Admission::admit(const boost::asio::ip::address& address) {
    auto& fromAddress = m_connectionsFrom[address];
    if (m_connections >= m_maxConnections || fromAddress >= m_maxConnectionsPerAddress) {
        // The lookup above made an entry of zero for a new address; removing it keeps refused
        // addresses from piling up in the map.
        if (fromAddress == 0) m_connectionsFrom.erase(address);
        ++m_refusedConnections;
        return false;
    }
    ++fromAddress;
    ++m_connections;
    return true;
}

// Call once for each admit() that returned true, and not after a refusal: the counts are unsigned
// and would wrap below zero.
void Admission::release(const boost::asio::ip::address& address) {
    --m_connections;
    if (auto from = m_connectionsFrom.find(address);
        from != m_connectionsFrom.end() && --from->second == 0) {
        m_connectionsFrom.erase(from);
    }
}

}  // namespace quintarrow
