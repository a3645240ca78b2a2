#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace quintarrow {

/// The command line of `quintarrow relay`.
struct RelayCommandOptions {
    bool help = false;
    std::string address;
    std::uint16_t port = 0;
    std::filesystem::path tokenFile;
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;
};

/// Reads `--listen ADDRESS:PORT --token-file FILE [--tls-cert FILE --tls-key FILE]` or
/// `--help`. Throws `UsageError` for anything else, a missing option, an address that is not
/// numeric IPv4 or bracketed IPv6, a port above 65535, or only one of the two TLS files.
RelayCommandOptions parseRelayCommand(std::span<const std::string> arguments);

/// The relay token kept in a file: its whole content without one trailing line break. Throws
/// `std::runtime_error` naming the file (never its content) when it cannot be read or holds no
/// token.
std::string readTokenFile(const std::filesystem::path& file);

/// `quintarrow relay`: serves until SIGINT or SIGTERM, then stops gracefully and returns 0.
/// Prints where it listens to `out`; never a token or a payload.
int runRelayCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

/// What `quintarrow relay --help` prints.
extern const char* const relayCommandHelp;

}  // namespace quintarrow
