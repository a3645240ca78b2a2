#include "app/ReceiveCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "app/CommandLine.h"
#include "app/ReceiveDesktop.h"
#include "client/RelayClient.h"
#include "platform/FileDescriptor.h"
#include "protocol/QuintarrowCrypto.h"
#include "receive/HandledEnvelopes.h"
#include "receive/ReceiveReport.h"
#include "receive/ReceivedFile.h"
#include "receive/Receiver.h"
#include "receive/ReceiverLock.h"
#include "receive/RoomPosition.h"
#include "settings/RelaySettings.h"
#include "settings/ShareError.h"

namespace quintarrow {

const char* const receiveCommandHelp =
    "Usage: quintarrow receive [--out DIR] [--count N] [--json] [--clipboard] [--notify]\n"
    "\n"
    "Joins the relay room of the saved settings (see 'quintarrow config') and decrypts what\n"
    "arrives. Texts and links are printed, one line each (\"text: …\", \"link: URL (TITLE)\"),\n"
    "with line breaks and other control characters written as \\n, \\t, \\xNN and a backslash\n"
    "as \\\\. Files are saved under their portable names, images as shared-image.png and HTML\n"
    "as shared.html (its plain text, when sent, is printed); an existing file is never\n"
    "replaced: the new one becomes \"name (1).ext\", \"name (2).ext\", …. Each saved path is\n"
    "printed. Items that cannot be used (not for this pairing code, malformed, a file whose\n"
    "content does not match its size) are reported on standard error and receiving goes on.\n"
    "Each item is handled once: what the relay delivers again, also after a restart, is\n"
    "skipped (the identifiers handled are kept in $XDG_STATE_HOME/quintarrow/).\n"
    "\n"
    "  --out DIR     where to save files (default: the current folder; it must exist)\n"
    "  --count N     end after N items, saved or refused (for scripts)\n"
    "  --json        one JSON object per event on standard output (for scripts)\n"
    "  --clipboard   put each item on the desktop clipboard, in every form it carries;\n"
    "                other programs can paste it while this command runs. Where it\n"
    "                cannot be put there, each item says so and why\n"
    "                (QUINTARROW_CLIPBOARD=data-control|x11|wayland-focus forces a way)\n"
    "  --notify      show a desktop notification for each item\n"
    "\n"
    "\"Connected to the relay; waiting for items.\" is printed on each connection. Ctrl+C\n"
    "(SIGINT) or SIGTERM ends it with status 0; a relay that ends the connection for good\n"
    "(a rejected token, an unverifiable certificate) ends it with status 1.\n";

namespace {

namespace asio = boost::asio;

std::uint64_t parseCount(const std::string& text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        error != std::errc() || stop != end || value == 0) {
        throw UsageError("--count takes a whole number above 0; '" + text + "' is not one.");
    }
    return value;
}

}  // namespace

ReceiveCommandOptions parseReceiveCommand(std::span<const std::string> arguments) {
    ReceiveCommandOptions options;
    OptionReader reader(arguments);
    while (reader.next()) {
        const auto& name = reader.name();
        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--out") {
            options.outputFolder = reader.value();
            if (options.outputFolder.empty()) throw UsageError("--out needs a folder.");
        } else if (name == "--count") {
            options.count = parseCount(reader.value());
        } else if (name == "--json") {
            options.json = true;
        } else if (name == "--clipboard") {
            options.clipboard = true;
        } else if (name == "--notify") {
            options.notify = true;
        } else {
            throw UsageError("unknown option '" + name + "'.");
        }
    }
    return options;
}

namespace {

using receive_desktop::ItemDelivery;

/// Runs the relay client on `io` until the command ends; returns the exit status. Each event
/// goes to the receiver, then to the report with what became of it; each item handled goes to
/// `deliver` last, when there is one.
int receiveUntilDone(const ReceiveCommandOptions& options, RelayConfiguration configuration,
                     Receiver& receiver, RoomPosition& position, ReceiveReport& report,
                     const ItemDelivery& deliver) {
    configuration.resumeAfter = position.current();
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    auto client = std::make_shared<RelayClient>(io.get_executor(), std::move(configuration));
    bool finished = false;
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        finished = true;
        client->disconnect();
        // The connection ends within a second; a second signal does not wait for that.
        signals.async_wait([](const boost::system::error_code& again, int) {
            if (!again) std::_Exit(0);
        });
    });
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto events = client->events();
            std::uint64_t handled = 0;
            while (auto event = co_await events->next()) {
                auto receipt = receiver.handle(*event);
                if (position.follow(*event, receipt)) client->resumeAfter(position.current());
                report.report(*event);
                if (!receipt) continue;
                report.report(*receipt);
                if (receipt->item && deliver) deliver(std::move(*receipt->item));
                if (receipt->counts() && options.count && ++handled >= *options.count) {
                    finished = true;
                    break;
                }
            }
        },
        [&](std::exception_ptr error) {
            failure = error;
            client->disconnect();
            signals.cancel();
        });
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (finished) return 0;
    report.reportEnded();
    return 1;
}

}  // namespace

int runReceiveCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                      char** commandLine) {
    const auto options = parseReceiveCommand(arguments);
    if (options.help) {
        out << receiveCommandHelp;
        return 0;
    }
    const bool desktop = options.clipboard || options.notify;
    if (desktop) receive_desktop::prepare(options, commandLine);
    const RelaySettings settings = [] {
        try {
            return resolveRelaySettings();
        } catch (const ShareError& error) {
            if (error.kind() != ShareError::Kind::notConfigured) throw;
            // There is no main application to open here; the settings come from config.
            throw std::runtime_error(
                "The pairing code and relay settings are missing or unusable; save them with "
                "'quintarrow config' (see 'quintarrow config show').");
        }
    }();
    FileDescriptor folder(::open(options.outputFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        throw std::runtime_error("Cannot use the folder " + options.outputFolder.string() + ": " +
                                 std::strerror(errno));
    }
    // Its own identity in the room: the relay holds back envelopes from a device with the same
    // identifier, so the receiver must not pose as this machine's sender.
    RelayConfiguration configuration{
        .relayURL = std::string(settings.relayURL.buffer()),
        .relayToken = settings.relayToken,
        .roomID = QuintarrowCrypto::deriveRoomID(settings.pairingCode),
        .deviceID = settings.deviceID + "-receive",
        .deviceName = settings.deviceName + " (receive)",
    };
    // Before anything is handled: a second receiver on this record would handle everything twice.
    const ReceiverLock onlyReceiver(HandledEnvelopes::defaultFile());
    HandledEnvelopes handled(HandledEnvelopes::defaultFile());
    Receiver receiver(settings.pairingCode, folder.get(), options.outputFolder, &handled);
    receiver.finishInterruptedSaves();
    RoomPosition position(RoomPosition::fileBeside(HandledEnvelopes::defaultFile()),
                          configuration.relayURL, configuration.roomID);
    ReceiveReport report(out, err, options.json, options.outputFolder);
    if (!desktop) {
        return receiveUntilDone(options, std::move(configuration), receiver, position, report, {});
    }
    return receive_desktop::run(
        options,
        [&](const ItemDelivery& deliver) {
            return receiveUntilDone(options, std::move(configuration), receiver, position, report,
                                    deliver);
        },
        report, err);
}

}  // namespace quintarrow
