/*
 * Turns the arguments of the relay command into a RelayCommandOptions and holds the help text that
 * describes them. parseRelayCommand walks the arguments with an OptionReader and hands the text of
 * an address, size, duration or count to a small reader of its own. The size, duration and count
 * readers share readNumber, which splits a number from its unit letter and keeps the product
 * within 64 bits. Bad input leaves as a UsageError. Rules that span several options are checked
 * after the loop, once the last argument has been read.
 */
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/CommandLine.h"
#include "app/RelayCommand.h"

namespace quintarrow {

// The defaults written here (7d, 128M, 1G, 96M, 1000 and 50) repeat the initial values in
// RelayCommandOptions by hand, so a change to one needs the same change in the other.
const char* const relayCommandHelp =
    "Usage: quintarrow relay --listen ADDRESS:PORT --token-file FILE [OPTION...]\n"
    "\n"
    "Runs a relay that speaks the Quintarrow relay protocol. Rooms live in this process's\n"
    "memory unless --store names a Redis server, which keeps them across restarts and lets\n"
    "several relay processes serve the same rooms. Ctrl+C (SIGINT) or SIGTERM stops it; SIGHUP\n"
    "reads the token file again.\n"
    "\n"
    "  --listen ADDRESS:PORT  numeric address and port, e.g. 127.0.0.1:8765 or [::1]:8765;\n"
    "                         port 0 picks a free one\n"
    "  --token-file FILE      the relay tokens that clients may present, one a line\n"
    "  --tls-cert FILE        PEM certificate chain: serve wss instead of ws\n"
    "  --tls-key FILE         PEM private key of that certificate\n"
    "  --store STORE          where rooms live: memory (the default), redis://HOST:PORT or\n"
    "                         unix:PATH (a Redis server's Unix socket)\n"
    "\n"
    "Limits (SIZE in bytes or with K, M or G for KiB, MiB, GiB; DURATION with s, m, h or d):\n"
    "  --keep-for DURATION    longest time an envelope is kept for devices that join later;\n"
    "                         an earlier expiresAt of the envelope wins (default 7d)\n"
    "  --room-limit SIZE      envelopes kept per room, oldest dropped first (default 128M)\n"
    "  --memory-limit SIZE    envelopes held in memory: those being received, and those\n"
    "                         kept in all rooms of the memory store, which go (soonest to\n"
    "                         expire first) to make room (default 1G)\n"
    "  --queue-limit SIZE     bytes waiting to be sent to one device, besides the kept\n"
    "                         envelopes it gets on joining; a device that falls further\n"
    "                         behind is told so and disconnected (default 96M)\n"
    "  --max-connections N    connections open at once (default 1000)\n"
    "  --max-connections-per-address N\n"
    "                         connections open at once from one IP address (default 50)\n"
    "A hello may be at most 64 KiB and an envelope at most 64 MiB; an envelope being\n"
    "received must grow by 1 MiB (or end) every 30 seconds.\n";

namespace {

void parseListen(const std::string& text, RelayCommandOptions& options) {
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:8765" splits into "[::1]" and "8765".
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        throw UsageError("--listen needs ADDRESS:PORT, e.g. 127.0.0.1:8765.");
    }
    auto host = text.substr(0, colon);
    auto digits = text.substr(colon + 1);
    // The brackets are taken off before parsing, so "[::1]" is stored as "::1". An address that
    // still has a colon without them is refused, since in "::1:8765" the port could be part of the
    // address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        throw UsageError("An IPv6 address goes in brackets: --listen [::1]:8765.");
    }
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    if (ec || (address.is_v6() && text.front() != '[')) {
        throw UsageError("'" + host + "' is not a numeric IP address.");
    }
    // Five digits at most keep stoul below from overflowing. The text is not empty here, as the
    // colon check above refused that, so stoul has a number to read; 65536 to 99999 remain for the
    // range check.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError("'" + digits + "' is not a port number.");
    }
    auto port = std::stoul(digits);
    if (port > 65535) throw UsageError("'" + digits + "' is not a port number.");
    // The options are written after the last check, so a refused value leaves them as they were.
    options.address = host;
    options.port = static_cast<std::uint16_t>(port);
}

// Reads digits followed by at most one unit letter. The position of the letter in `units` picks
// the entry in `factors`, so the two must have the same order and length. "128M" with "KMG" finds
// M at 1 and gives 128 * 1048576 = 134217728. Without a letter the factor is 1.
std::uint64_t readNumber(const std::string& option, const std::string& text, std::string_view units,
                         const std::uint64_t* factors) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    auto unit = text.substr(digits);
    auto factor = std::uint64_t{1};
    if (!unit.empty()) {
        // With empty `units` no letter is ever found, so a null `factors` is not read. Letters are
        // matched by case: "128m" is not a size.
        auto at = unit.size() == 1 ? units.find(unit[0]) : std::string_view::npos;
        if (at == std::string_view::npos) {
            throw UsageError("'" + text + "' is not a value for " + option + ".");
        }
        factor = factors[at];
    }
    // Nine digits are the limit that keeps the product in range: 999999999 * 1024^3 is about
    // 1.07e18, below the 64-bit maximum. Leading zeros count towards the nine, and a unit without
    // a number, such as "M", is refused.
    if (digits == 0 || digits > 9) {
        throw UsageError("'" + text + "' is not a value for " + option + ".");
    }
    return std::stoull(text.substr(0, digits)) * factor;
}

std::size_t readSize(const std::string& option, const std::string& text) {
    static constexpr std::uint64_t factors[] = {1024, 1024 * 1024, 1024 * 1024 * 1024};
    return readNumber(option, text, "KMG", factors);
}

// Works in milliseconds: "7d" becomes 7 * 86400000 = 604800000. The largest accepted value,
// 999999999d, is about 8.6e16 and still fits the signed count of the result.
std::chrono::milliseconds readDuration(const std::string& option, const std::string& text) {
    static constexpr std::uint64_t factors[] = {1000, 60'000, 3'600'000, 86'400'000};
    // A bare number would pass readNumber with factor 1 and be taken as milliseconds, so it is
    // stopped here. Empty text ends here too.
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        throw UsageError("'" + text + "' needs a unit for " + option + ", e.g. 7d or 12h.");
    }
    return std::chrono::milliseconds(readNumber(option, text, "smhd", factors));
}

// Passing no units makes a suffix an error, so "5K" is refused rather than read as 5000 or 5120.
std::size_t readCount(const std::string& option, const std::string& text) {
    auto count = readNumber(option, text, "", nullptr);
    if (count == 0) throw UsageError(option + " must be at least 1.");
    return count;
}

}  // namespace

RelayCommandOptions parseRelayCommand(std::span<const std::string> arguments) {
    RelayCommandOptions options;
    bool listenGiven = false;
    OptionReader reader(arguments);
    while (reader.next()) {
        const auto& name = reader.name();
        if (name == "--help" || name == "-h") {
            // Reading goes on after --help, so a wrong option behind it still throws.
            options.help = true;
        } else if (name == "--listen") {
            parseListen(reader.value(), options);
            listenGiven = true;
        } else if (name == "--token-file") {
            options.tokenFile = reader.value();
        } else if (name == "--tls-cert") {
            options.certificateFile = reader.value();
        } else if (name == "--tls-key") {
            options.keyFile = reader.value();
        } else if (name == "--store") {
            options.store = reader.value();
            // "memory" is stored as the empty default, so both spellings look the same to later
            // code. Other text is kept unchecked here.
            if (options.store == "memory") options.store.clear();
        } else if (name == "--keep-for") {
            options.keepFor = readDuration(name, reader.value());
        } else if (name == "--room-limit") {
            options.roomByteLimit = readSize(name, reader.value());
        } else if (name == "--memory-limit") {
            options.totalByteLimit = readSize(name, reader.value());
        } else if (name == "--queue-limit") {
            options.queueByteLimit = readSize(name, reader.value());
        } else if (name == "--max-connections") {
            options.maxConnections = readCount(name, reader.value());
        } else if (name == "--max-connections-per-address") {
            options.maxConnectionsPerAddress = readCount(name, reader.value());
        } else {
            throw UsageError("unknown option '" + name + "'.");
        }
    }
    // Help returns before the required options are checked, so `--help` works alone.
    if (options.help) return options;
    if (!listenGiven) throw UsageError("--listen ADDRESS:PORT is required.");
    if (options.tokenFile.empty()) throw UsageError("--token-file FILE is required.");
    // Comparing the two empty() results throws when exactly one file is named; both or neither
    // pass.
    if (options.certificateFile.empty() != options.keyFile.empty()) {
        throw UsageError("--tls-cert and --tls-key go together.");
    }
    return options;
}

}  // namespace quintarrow
