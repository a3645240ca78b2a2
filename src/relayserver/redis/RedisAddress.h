#pragma once

#include <cstdint>
#include <string>

namespace quintarrow {

/// Where a Redis server listens: `redis://HOST:PORT` (port 6379 when left out; an IPv6 host in
/// brackets) or `unix:PATH`.
struct RedisAddress {
    std::string host;
    std::uint16_t port = 6379;
    /// Set for a Unix socket; `host` is then empty.
    std::string socketPath;

    /// Throws `std::runtime_error` with a readable text for anything else, and for a host or a
    /// socket path that the connection could not use as written (a NUL, brackets inside the
    /// host, a path longer than a socket address holds).
    static RedisAddress parse(const std::string& text);
    /// The address in the form `parse` reads back.
    std::string describe() const;

    bool operator==(const RedisAddress&) const = default;
};

}  // namespace quintarrow
