#include "app/ReceiveCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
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

namespace {

namespace asio = boost::asio;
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
