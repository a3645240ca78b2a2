#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quintarrow {

/// A relay URL that cannot carry a send; `what()` says why, in the user's words, without
/// repeating the URL.
class RelayURLError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Where a relay URL leads, as the relay client connects to it.
struct RelayAddress {
    /// The only "ws" hosts: the loopback names, written exactly so.
    static constexpr std::string_view loopbackHosts[] = {"localhost", "127.0.0.1", "::1"};

    /// "wss" rather than "ws".
    bool secure = false;
    /// The host name or address, percent-decoded, an IPv6 literal without brackets.
    std::string host;
    /// The TCP port as decimal text: the URL's, else 443 for "wss" and 80 for "ws".
    std::string port;
    /// The upgrade request's Host header: host (an IPv6 literal in brackets), ":" and port.
    std::string hostHeader;
    /// The upgrade request's target: the path ("/" when empty) and the query.
    std::string target;

    /// The one rule for relay URLs, used by every send and by `quintarrow config set`: the
    /// scheme exactly "wss", or exactly "ws" with the host "localhost", "127.0.0.1" or "::1"
    /// (no case folding, the host as the name it is even where the URL parser would misread
    /// it, see `parseURL`); a host; a port, if written, from 1 to 65535. A fragment is ignored.
    /// Throws `RelayURLError` with the reason otherwise. Any thread.
    static RelayAddress parse(std::string_view url);
};

}  // namespace quintarrow
