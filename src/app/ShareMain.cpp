// quintarrow-share: the host of one share request. Builds the request from the command line,
// standard input or the desktop clipboard, runs the share controller on the main thread with
// the chosen sheet, and exits once the request has ended.

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/CommandLine.h"
#include "app/ShareCommand.h"
#include "app/ShareDesktop.h"
#include "platform/CoreDumps.h"
#include "platform/DesktopNotification.h"
#include "platform/MainThread.h"
#include "platform/TerminalText.h"
#include "protocol/QuintarrowCrypto.h"
#include "settings/RelaySettings.h"
#include "share/ShareViewController.h"
#include "share/SharedFile.h"
#include "ui/terminal/TerminalModes.h"
#include "ui/terminal/TerminalSheet.h"

namespace {

using namespace quintarrow;

// Started from a file manager or a desktop launcher: no terminal shows standard error, so a
// failure that no sheet shows is told to the desktop as well.
bool startedWithoutTerminal() {
    return !::isatty(STDIN_FILENO) && !::isatty(STDOUT_FILENO) && !::isatty(STDERR_FILENO) &&
           (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"));
}

void failureWithoutSheet(const std::string& message) {
    std::cerr << "quintarrow-share: " << neutralisedForTerminal(message) << std::endl;
    if (startedWithoutTerminal()) showDesktopNotification("Quintarrow could not share", message);
}

int usageError(const std::string& message) {
    failureWithoutSheet(message);
    std::cerr << "Try 'quintarrow-share --help' for more information.\n";
    return ShareExit::usage;
}

// Where a terminating signal goes: nowhere until the share exists (the process then simply
// ends, as while standard input is still being read), the share's cancellation afterwards.
struct SignalTarget {
    std::mutex mutex;
    std::optional<boost::asio::any_io_executor> main;
    std::weak_ptr<ShareSession> session;
};

SignalTarget& signalTarget() {
    static SignalTarget target;
    return target;
}

void cancelOnSignals(boost::asio::any_io_executor main, std::weak_ptr<ShareSession> session) {
    SignalTarget& target = signalTarget();
    const std::lock_guard lock(target.mutex);
    target.main = std::move(main);
    target.session = std::move(session);
}

// SIGINT and SIGTERM are blocked from the start in every thread (all start later and inherit
// the mask); a thread of their own takes them. A second signal ends the process at once.
sigset_t terminatingSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

void handleSignals() {
    const sigset_t signals = terminatingSignals();
    std::thread([signals] {
        for (int received = 0;;) {
            int signal = 0;
            if (::sigwait(&signals, &signal) != 0) continue;
            SignalTarget& target = signalTarget();
            const std::lock_guard lock(target.mutex);
            if (!target.main || ++received > 1) {
                terminal_sheet::restoreTerminalModes();
                std::_Exit(ShareExit::cancelled);
            }
            boost::asio::post(*target.main, [session = target.session] {
                if (const auto s = session.lock()) s->cancel();
            });
        }
    }).detach();
}

// The share's pairing key, derived on a thread of its own while the item is read, and kept in
// the key cache, where the send finds it (waiting for it when it is not done yet). Whatever
// fails here fails again when the send runs, and is reported there. The settings are read here,
// on the main thread, so that the secret store is never used from two threads at once.
void derivePairingKeyAhead() {
    std::string pairingCode;
    try {
        pairingCode = resolveRelaySettings().pairingCode;
    } catch (...) {
        return;
    }
    std::thread([pairingCode = std::move(pairingCode)] {
        try {
            QuintarrowCrypto::deriveRoomID(pairingCode);
        } catch (...) {
        }
    }).detach();
}

// Background work of the share (the relay client, a deadline, a provider's completion) may
// still be under way when the request has ended; nothing of it matters any more, and the
// process ends without tearing down what those threads still use.
[[noreturn]] void endProcess(int status) {
    QuintarrowCrypto::forgetDerivedKeys();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    quintarrow::keepSecretsOutOfCoreDumps();
    // A reader of the JSON lines that goes away must not end the share; writes just fail.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t signals = terminatingSignals();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    ShareOptions options;
    try {
        options = parseShareArguments(arguments);
    } catch (const UsageError& error) {
        return usageError(error.what());
    }
    if (options.help || options.version) {
        std::cout << (options.help ? shareUsage() : versionText("quintarrow-share"));
        return ShareExit::sent;
    }
    if (options.each && options.eachItems.size() > 1) return shareEachInTurn(argv[0], options);
    const bool standardInputImplied = options.source == ShareOptions::Source::none;
    if (standardInputImplied) {
        if (::isatty(STDIN_FILENO)) {
            return usageError(
                "nothing to share: give a file, a URL, --text, --html, --clipboard or -");
        }
        options.source = ShareOptions::Source::standardInput;
    }

    ShareInterface interface = options.interface;
    const bool needsDisplay = interface == ShareInterface::window ||
                              interface == ShareInterface::automatic ||
                              options.source == ShareOptions::Source::clipboard;
    // The clipboard's path may choose Qt's display platform, which the probe then tries.
    const bool clipboardReachable =
        options.source == ShareOptions::Source::clipboard && share_desktop::clipboardIsReachable();
    const bool reachable = needsDisplay && share_desktop::displayIsReachable(argv);
    if (interface == ShareInterface::automatic) {
        interface = reachable                 ? ShareInterface::window
                    : ::isatty(STDERR_FILENO) ? ShareInterface::terminal
                                              : ShareInterface::none;
    }
    if (interface == ShareInterface::none && !options.send) {
        return usageError(
            "no sheet is shown, so nothing would press Send: add --send, or use --ui=window or "
            "--ui=terminal");
    }
    // Without a terminal the terminal sheet reads no keys, so again nothing would press Send.
    if (interface == ShareInterface::terminal && !options.send && !::isatty(STDERR_FILENO)) {
        return usageError(
            "standard error is not a terminal, so the terminal sheet cannot take keys: add "
            "--send, or use --ui=window");
    }
    if (interface == ShareInterface::window && !reachable) {
        failureWithoutSheet(
            "no display is reachable for the share window; set DISPLAY or WAYLAND_DISPLAY, or "
            "use --ui=terminal");
        return ShareExit::failed;
    }
    if (options.source == ShareOptions::Source::clipboard && !clipboardReachable) {
        failureWithoutSheet(
            "The clipboard cannot be read on this desktop: no display is reachable (set DISPLAY "
            "or WAYLAND_DISPLAY).");
        return ShareExit::failed;
    }

    // From here on the process ends through endProcess: threads of its own may be running.
    handleSignals();
    // Sent without a sheet, the send needs the key first thing: its derivation (64 MiB for a
    // moment) goes on beside the reading of the item (up to 32 MiB).
    if (interface == ShareInterface::none && options.send) derivePairingKeyAhead();

    // Qt exists only when a window is shown or the clipboard is read through it.
    std::shared_ptr<void> qt;
    if (interface == ShareInterface::window || options.source == ShareOptions::Source::clipboard) {
        qt = share_desktop::startQt(interface == ShareInterface::window, argv[0]);
    }

    std::shared_ptr<ItemProvider> attachment;
    try {
        const boost::asio::any_io_executor providers = backgroundExecutor();
        switch (options.source) {
            case ShareOptions::Source::standardInput: {
                ByteBuffer bytes = readCapped(STDIN_FILENO, manualTransferLimit);
                if (bytes.empty() && standardInputImplied) {
                    endProcess(usageError(
                        "nothing to share: standard input is empty (give - to share it as empty "
                        "text)"));
                }
                attachment = standardInputAttachment(std::move(bytes), providers);
                break;
            }
            case ShareOptions::Source::clipboard:
                // Where only a focused window can read it, the share window reads it.
                if (interface != ShareInterface::window ||
                    !share_desktop::clipboardReadInWindow()) {
                    attachment = clipboardAttachment(share_desktop::clipboardFormats(), providers);
                }
                break;
            default:
                attachment = commandLineAttachment(options, providers);
        }
    } catch (...) {
        // Shown as the item's failure to load, where every other one is shown.
        attachment = failedAttachment(std::current_exception());
    }

    if (interface == ShareInterface::window) {
        endProcess(share_desktop::runWindow(options, std::move(attachment), cancelOnSignals));
    }

    MainThreadExecutor mainThread;
    const boost::asio::any_io_executor main = mainThread.executor();
    int status = ShareExit::failed;
    const auto session = std::make_shared<ShareSession>(main, sessionOptions(options), std::cout,
                                                        std::cerr, [&](int result) {
                                                            status = result;
                                                            mainThread.stop();
                                                        });
    cancelOnSignals(main, session);
    session->create(shareRequest(attachment));
    std::optional<TerminalSheet> terminal;
    if (interface == ShareInterface::terminal) {
        // Ctrl-C is a key here, and does what it does in the terminal's usual mode: SIGINT to
        // the foreground job, which cancels this share in every state (also while sending,
        // when the Cancel button is disabled) and stops an --each batch that started it.
        terminal.emplace(session->controller()->sheet(), main);
        try {
            terminal->start();
        } catch (const std::exception& error) {
            std::cerr << "quintarrow-share: the terminal sheet cannot be shown: "
                      << neutralisedForTerminal(error.what()) << "\n";
            endProcess(ShareExit::failed);
        }
    }
    session->start();
    mainThread.run();
    if (terminal) {
        // The last drawing would still say "Sending…"; one line says how it ended instead.
        const std::string& shown = session->controller()->sheet().previewLabel.stringValue();
        terminal->stop(status == ShareExit::sent        ? "Sent: " + shown
                       : status == ShareExit::cancelled ? std::string("Cancelled.")
                                                        : "Could not send: " + shown);
    }
    // Without a sheet the failure went to standard error only.
    if (interface == ShareInterface::none && status == ShareExit::failed &&
        startedWithoutTerminal()) {
        showDesktopNotification("Quintarrow could not share",
                                session->controller()->sheet().previewLabel.stringValue());
    }
    endProcess(status);
}
