#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace quintarrow {

/// The command line of `quintarrow relay`.
struct RelayCommandOptions {
    bool help = false;
    std::string address;
    std::uint16_t port = 0;
    std::filesystem::path tokenFile;
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
    /// Empty for the in-memory store, else `redis://HOST:PORT` or `unix:PATH`.
    std::string store;
    std::chrono::milliseconds keepFor = std::chrono::hours(24 * 7);
    std::size_t roomByteLimit = std::size_t{128} * 1024 * 1024;
    std::size_t totalByteLimit = std::size_t{1024} * 1024 * 1024;
    std::size_t queueByteLimit = std::size_t{96} * 1024 * 1024;
    std::size_t maxConnections = 1000;
    std::size_t maxConnectionsPerAddress = 50;
};

/// Reads `--listen ADDRESS:PORT --token-file FILE [--tls-cert FILE --tls-key FILE]` and the
/// store and limit options of `relayCommandHelp`, or `--help`. Throws `UsageError` for anything
/// else, a missing option, an address that is not numeric IPv4 or bracketed IPv6, a port above
/// 65535, only one of the two TLS files, or a duration, size or count that cannot be read.
RelayCommandOptions parseRelayCommand(std::span<const std::string> arguments);

/// The relay tokens kept in a file, one a line: every line that is not empty, without its line
/// break (LF or CR LF). Throws `std::runtime_error` naming the file (never its content) when it
/// cannot be read or holds no token.
std::vector<std::string> readTokenFile(const std::filesystem::path& file);

/// `quintarrow relay`: serves until SIGINT or SIGTERM, then stops gracefully and returns 0;
/// SIGHUP reads the token file again. Prints where it listens to `out` and what happens to
/// `err`; never a token or a payload.
int runRelayCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

/// What `quintarrow relay --help` prints.
extern const char* const relayCommandHelp;

}  // namespace quintarrow
