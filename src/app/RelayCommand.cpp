#include "app/RelayCommand.h"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "relayserver/RelayServer.h"
#include "relayserver/RelayTokens.h"

namespace quintarrow {

namespace {

/// Descriptors kept for everything but connections: the listening socket, Redis, files.
constexpr rlim_t descriptorReserve = 32;

}  // namespace

std::vector<std::string> readTokenFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("Cannot read the token file " + file.string() + ".");
    }
    std::ostringstream text;
    text << stream.rdbuf();
    if (stream.bad()) {
        throw std::runtime_error("Cannot read the token file " + file.string() + ".");
    }
    auto tokens = parseRelayTokens(text.str());
    if (tokens.empty()) {
        throw std::runtime_error("The token file " + file.string() + " holds no token.");
    }
    return tokens;
}

int runRelayCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    auto options = parseRelayCommand(arguments);
    if (options.help) {
        out << relayCommandHelp;
        return 0;
    }
    // The relay's thread allocates from the main heap: a thread's own heap grows a page at a
    // time, each with a system call (thousands of them under load), where the main heap grows
    // in larger steps.
    mallopt(M_ARENA_MAX, 1);
    // Every connection holds a descriptor: the limit on connections stays below the process's
    // descriptor limit (raised as far as allowed), so that the relay never runs out of them.
    rlimit descriptors{};
    if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        if (descriptors.rlim_cur < descriptors.rlim_max) {
            descriptors.rlim_cur = descriptors.rlim_max;
            setrlimit(RLIMIT_NOFILE, &descriptors);
            getrlimit(RLIMIT_NOFILE, &descriptors);
        }
        auto available = descriptors.rlim_cur > descriptorReserve + 1
                             ? std::size_t(descriptors.rlim_cur - descriptorReserve)
                             : std::size_t{1};
        if (options.maxConnections > available) {
            options.maxConnections = available;
            err << "Serving at most " << available
                << " connections at once: the descriptor limit is " << descriptors.rlim_cur << "."
                << std::endl;
        }
    }
    boost::asio::io_context io;
    // Installed before the relay starts, so that a signal never ends the process abruptly.
    boost::asio::signal_set stopSignals(io, SIGINT, SIGTERM);
    boost::asio::signal_set reloadSignal(io, SIGHUP);
    RelayServer relay({.address = options.address,
                       .port = options.port,
                       .tokens = readTokenFile(options.tokenFile),
                       .certificateFile = options.certificateFile,
                       .keyFile = options.keyFile,
                       .roomByteLimit = options.roomByteLimit,
                       .totalByteLimit = options.totalByteLimit,
                       .keepFor = options.keepFor,
                       .queueByteLimit = options.queueByteLimit,
                       .maxConnections = options.maxConnections,
                       .maxConnectionsPerAddress = options.maxConnectionsPerAddress,
                       .store = options.store});
    out << "Quintarrow relay listening on " << relay.url() << std::endl;
    stopSignals.async_wait([&](const boost::system::error_code&, int) { reloadSignal.cancel(); });
    std::function<void(const boost::system::error_code&, int)> reload =
        [&](const boost::system::error_code& ec, int) {
            if (ec) return;
            try {
                auto tokens = readTokenFile(options.tokenFile);
                relay.replaceTokens(tokens);
                err << "Read " << tokens.size() << (tokens.size() == 1 ? " token" : " tokens")
                    << " from " << options.tokenFile.string() << "." << std::endl;
            } catch (const std::exception& error) {
                err << error.what() << " The tokens read before stay." << std::endl;
            }
            reloadSignal.async_wait(reload);
        };
    reloadSignal.async_wait(reload);
    io.run();
    out << "Stopping the relay." << std::endl;
    relay.stop();
    return 0;
}

}  // namespace quintarrow
