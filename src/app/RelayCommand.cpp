#include "app/RelayCommand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "app/CommandLine.h"
#include "devrelay/DevelopmentRelay.h"

namespace quintarrow {

const char* const relayCommandHelp =
    "Usage: quintarrow relay --listen ADDRESS:PORT --token-file FILE\n"
    "                        [--tls-cert FILE --tls-key FILE]\n"
    "\n"
    "Runs a development relay that speaks the Quintarrow relay protocol, for tests, demos and\n"
    "local use. It keeps everything in memory and is not a production service. Ctrl+C (SIGINT)\n"
    "or SIGTERM stops it.\n"
    "\n"
    "  --listen ADDRESS:PORT  numeric address and port, e.g. 127.0.0.1:8765 or [::1]:8765;\n"
    "                         port 0 picks a free one\n"
    "  --token-file FILE      file holding the relay token that clients must present\n"
    "                         (read once; a trailing line break is ignored)\n"
    "  --tls-cert FILE        PEM certificate chain: serve wss instead of ws\n"
    "  --tls-key FILE         PEM private key of that certificate\n";

namespace {

void parseListen(const std::string& text, RelayCommandOptions& options) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        throw UsageError("--listen needs ADDRESS:PORT, e.g. 127.0.0.1:8765.");
    }
    auto host = text.substr(0, colon);
    auto digits = text.substr(colon + 1);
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
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError("'" + digits + "' is not a port number.");
    }
    auto port = std::stoul(digits);
    if (port > 65535) throw UsageError("'" + digits + "' is not a port number.");
    options.address = host;
    options.port = static_cast<std::uint16_t>(port);
}

}  // namespace

RelayCommandOptions parseRelayCommand(std::span<const std::string> arguments) {
    RelayCommandOptions options;
    bool listenGiven = false;
    OptionReader reader(arguments);
    while (reader.next()) {
        const auto& name = reader.name();
        if (name == "--help" || name == "-h") {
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
        } else {
            throw UsageError("unknown option '" + name + "'.");
        }
    }
    if (options.help) return options;
    if (!listenGiven) throw UsageError("--listen ADDRESS:PORT is required.");
    if (options.tokenFile.empty()) throw UsageError("--token-file FILE is required.");
    if (options.certificateFile.empty() != options.keyFile.empty()) {
        throw UsageError("--tls-cert and --tls-key go together.");
    }
    return options;
}

std::string readTokenFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("Cannot read the token file " + file.string() + ".");
    }
    std::string token{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    if (stream.bad()) {
        throw std::runtime_error("Cannot read the token file " + file.string() + ".");
    }
    if (token.ends_with("\n")) token.pop_back();
    if (token.ends_with("\r")) token.pop_back();
    if (token.empty()) {
        throw std::runtime_error("The token file " + file.string() + " holds no token.");
    }
    return token;
}

int runRelayCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream&) {
    auto options = parseRelayCommand(arguments);
    if (options.help) {
        out << relayCommandHelp;
        return 0;
    }
    boost::asio::io_context io;
    // Installed before the relay starts, so that a signal never ends the process abruptly.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    DevelopmentRelay relay({.address = options.address,
                            .port = options.port,
                            .token = readTokenFile(options.tokenFile),
                            .certificateFile = options.certificateFile,
                            .keyFile = options.keyFile});
    out << "Quintarrow development relay listening on " << relay.url() << std::endl;
    signals.async_wait([&](const boost::system::error_code&, int) {});
    io.run();
    out << "Stopping the relay." << std::endl;
    relay.stop();
    return 0;
}

}  // namespace quintarrow
