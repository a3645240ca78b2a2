/*
 * Turns the text form of a Redis address into a `RedisAddress` and back. `parse` decides by
 * prefix, fills either `socketPath` or `host` and `port`, and throws rather than return half an
 * address. `describe` tells the two kinds apart by a non-empty `socketPath`.
 */
#include "relayserver/redis/RedisAddress.h"

#include <sys/un.h>

#include <stdexcept>

namespace quintarrow {

RedisAddress RedisAddress::parse(const std::string& text) {
    // The connection takes the host or path as a C string: a NUL would cut it short.
    if (text.find('\0') != std::string::npos) {
        throw std::runtime_error("A store address cannot hold a NUL byte.");
    }
    RedisAddress address;
    if (text.starts_with("unix:")) {
        address.socketPath = text.substr(5);
        if (address.socketPath.empty()) throw std::runtime_error("unix: needs a socket path.");
        // The connection copies the path into a socket address, cut short at its size:
        // refused rather than connecting to another socket.
        if (address.socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
            // The terminating NUL needs a byte too: where `sun_path` has 108 bytes, 107 is the
            // longest path accepted.
            throw std::runtime_error("The socket path after unix: is longer than " +
                                     std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes.");
        }
        return address;
    }
    const std::string scheme = "redis://";
    if (!text.starts_with(scheme)) {
        throw std::runtime_error("\"" + text +
                                 "\" is not a store; use memory, redis://HOST:PORT or unix:PATH.");
    }
    auto rest = text.substr(scheme.size());
    if (rest.ends_with("/")) rest.pop_back();
    std::string port;
    if (rest.starts_with("[")) {
        // For `[::1]:6380`, `close` is 4, the host `::1` and the port text starts at 6.
        auto close = rest.find(']');
        if (close == std::string::npos) throw std::runtime_error("\"" + text + "\" lacks a ']'.");
        address.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                throw std::runtime_error("\"" + text + "\" is not HOST:PORT.");
            port = rest.substr(close + 2);
        }
    } else {
        // An IPv6 host without brackets splits at its first colon and is refused below: `fe80::1`
        // gives the port `:1`.
        auto colon = rest.find(':');
        address.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    // Brackets only around the host, so that `describe` reads back.
    if (address.host.empty() || address.host.find_first_of("/@?#[]") != std::string::npos) {
        throw std::runtime_error("\"" + text + "\" names no Redis host.");
    }
    if (!port.empty()) {
        // The length and digit tests come first so that `std::stoul` cannot throw its own
        // exceptions.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(port) == 0 || std::stoul(port) > 65535) {
            throw std::runtime_error("'" + port + "' is not a port number.");
        }
        address.port = static_cast<std::uint16_t>(std::stoul(port));
    }
    return address;
}

std::string RedisAddress::describe() const {
    if (!socketPath.empty()) return "unix:" + socketPath;
    // A host with a colon gets its brackets back, or `parse` would split inside it.
    return "redis://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

}  // namespace quintarrow
