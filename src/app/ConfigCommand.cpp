/*
 * Shows and changes the stored preferences and secrets, one action per call. Each change is
 * checked before it is written, so a refused value leaves the stored one alone. Preferences arrive
 * as arguments and go to the preference suite, while a secret is read from a descriptor, with echo
 * off on a terminal, and goes to the secret store. Bad input on the command line is thrown as
 * UsageError and failures around a secret as runtime_error, which the dispatcher turns into
 * different exit statuses. The echo guard and its signal handler share the saved terminal state,
 * so one prompt can wait at a time.
 */
#include "app/ConfigCommand.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "app/CommandLine.h"
#include "platform/AppIdentifiers.h"
#include "platform/BundleInformation.h"
#include "platform/FileSecureItemStore.h"
#include "platform/MachineName.h"
#include "platform/PreferenceSuite.h"
#include "platform/SecureItemStore.h"
#include "platform/TerminalText.h"
#include "protocol/RelayAddress.h"
#include "settings/KeychainStore.h"
#include "settings/RelaySettings.h"
#include "share/ShareViewController.h"

namespace quintarrow {

namespace {

// These three are stored as JSON strings and the size key as a JSON number. The secret names are
// kept apart so that set can refuse them and set-secret can accept nothing else.
constexpr std::string_view textKeys[] = {"relayURL", "deviceID", "deviceName"};
constexpr std::string_view sizeKey = "maxClipboardBytes";
constexpr std::string_view secretKeys[] = {"pairingCode", "relayToken"};
constexpr std::size_t maxSecretBytes = 64 * 1024;

bool isOneOf(std::string_view key, std::span<const std::string_view> keys) {
    for (auto known : keys) {
        if (key == known) return true;
    }
    return false;
}

bool isPreferenceKey(std::string_view key) { return isOneOf(key, textKeys) || key == sizeKey; }

/// Why a send would refuse `text` as its relay URL; nothing when it would accept it.
std::optional<std::string> relayURLProblem(const std::string& text) {
    try {
        RelayAddress::parse(text);
    } catch (const RelayURLError& error) {
        return error.what();
    }
    return std::nullopt;
}

// The digit test refuses "-5", which from_chars would accept; the stop position refuses "12x", and
// the error code refuses numbers above the 64-bit signed maximum. Zero passes.
std::int64_t parseSize(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const bool digitsOnly =
        !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (!digitsOnly || error != std::errc() || stop != end) {
        throw UsageError("maxClipboardBytes takes a whole number of bytes, e.g. 41943040; '" +
                         text + "' is not one.");
    }
    return value;
}

// Gives the name used in messages only; the store itself is chosen by
// SecureItemStore::fromEnvironment. An empty variable counts as unset here.
std::string secretStoreName() {
    const char* chosen = std::getenv("QUINTARROW_SECRET_STORE");
    if (chosen == nullptr || std::string_view(chosen).empty()) return "Secret Service";
    return chosen;
}

/// What the user reads about a store whose items cannot be decoded (a damaged secret file):
/// where it is, and that nothing was changed.
std::string damagedStoreText(const SecureItemStore& store) {
    const auto* file = dynamic_cast<const FileSecureItemStore*>(&store);
    return (file ? "The secret file " + file->path().string() : std::string("The secret store")) +
           " is damaged and cannot be read; nothing was changed. Move it aside or repair it, "
           "then set the secrets again.";
}

// Probes with a lookup of the first secret's name in any group. Only the decode status counts as
// damage, so a missing item or another failure gives false.
bool isDamaged(SecureItemStore& store) {
    const SecureItemQuery any{SecureItemClass::genericPassword, std::string(AppIdentifier),
                              std::string(secretKeys[0]), std::nullopt};
    return store.copyMatching(any, false).status == secure_item_status::decode;
}

// --- reading a secret ---

// The terminal state to put back if a signal ends the program while echo is off. Set only
// while a prompt waits; the handler uses nothing but async-signal-safe calls.
termios savedTerminal;
// At -1 no prompt is waiting and the handler leaves the terminal alone. The type is one that a
// signal handler may read while the main code writes it.
volatile sig_atomic_t savedTerminalFd = -1;

// The default action has to be back before the raise, or this handler would run again. The signal
// is blocked while its handler runs, so the raised one arrives on return and ends the program with
// the signal's own status.
void restoreTerminalAndReraise(int signal) {
    if (savedTerminalFd >= 0) tcsetattr(savedTerminalFd, TCSAFLUSH, &savedTerminal);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

/// Turns echo off for its lifetime and restores the terminal afterwards, also when a signal
/// ends the program meanwhile.
class EchoOff {
public:
    // The order matters: the terminal state is saved first, then the descriptor is published, then
    // the handlers are installed, and only then does echo go off. A signal at any point after that
    // finds a complete state to put back.
    explicit EchoOff(int fd) : m_fd(fd) {
        if (tcgetattr(fd, &savedTerminal) != 0) {
            throw std::runtime_error("Cannot read the terminal's settings.");
        }
        struct sigaction action {};
        action.sa_handler = restoreTerminalAndReraise;
        sigemptyset(&action.sa_mask);
        savedTerminalFd = fd;
        for (std::size_t i = 0; i < std::size(m_signals); ++i) {
            sigaction(m_signals[i], &action, &m_previous[i]);
        }
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the line break that ends the hidden typing, so later output starts on
        // a new line.
        quiet.c_lflag |= ECHONL;
        // TCSAFLUSH also drops input typed but not yet read, so keys pressed before the prompt do
        // not become part of the secret.
        if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
            // A constructor that throws gets no destructor call, so the handlers must be put back
            // here.
            restoreSignals();
            throw std::runtime_error("Cannot turn off the terminal's echo.");
        }
    }
    // The terminal comes first: until it is restored, the handlers must stay in place for a signal
    // that arrives in between.
    ~EchoOff() {
        tcsetattr(m_fd, TCSAFLUSH, &savedTerminal);
        restoreSignals();
    }
    // A copy would restore the terminal and the handlers a second time, perhaps in the middle of a
    // later prompt.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    void restoreSignals() {
        for (std::size_t i = 0; i < std::size(m_signals); ++i) {
            sigaction(m_signals[i], &m_previous[i], nullptr);
        }
        savedTerminalFd = -1;
    }

    int m_fd;
    static constexpr int m_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    // Holds the earlier action of each signal at the same index as in m_signals, so that whatever
    // was installed before returns.
    struct sigaction m_previous[std::size(m_signals)]{};
};

// Reads byte by byte, so that nothing after the line break is taken from the descriptor. A last
// line without a break counts, input that ends at once throws, and a bare line break gives an
// empty string, which setSecret refuses.
std::string readLine(int input) {
    std::string line;
    char byte = 0;
    for (;;) {
        const auto size = ::read(input, &byte, 1);
        if (size < 0 && errno == EINTR) continue;
        if (size < 0) throw std::runtime_error("Cannot read standard input.");
        if (size == 0) {
            if (line.empty()) throw std::runtime_error("No secret was given on standard input.");
            break;
        }
        if (byte == '\n') break;
        // The line break is tested before the length, so exactly 65536 bytes followed by a break
        // are accepted and one byte more is refused.
        if (line.size() == maxSecretBytes) {
            throw std::runtime_error("The secret is longer than 65536 bytes.");
        }
        line.push_back(byte);
    }
    // Drops the CR of a CR LF ending: "abc\r\n" gives "abc". It was counted towards the length
    // limit.
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

// --- the subcommands ---

void show(std::ostream& out) {
    const auto suitePath = PreferenceSuite::path(AppGroupIdentifier);
    const auto suite = PreferenceSuite::open(AppGroupIdentifier);
    out << "Preferences (" << suitePath.string() << "):\n";
    // A missing file is normal and leaves every key "not set"; only a file that exists but does
    // not open as a suite gets this notice.
    if (!suite && std::filesystem::exists(suitePath)) {
        out << "  the file cannot be read as a JSON object; sends will fail until it is fixed\n";
    }
    auto line = [&](std::string_view key, const std::string& value) {
        // The longest key, maxClipboardBytes, has 17 letters and gets 2 blanks. A key of more than
        // 19 would make the unsigned subtraction wrap to a huge count.
        out << "  " << key << std::string(19 - key.size(), ' ') << value << "\n";
    };
    for (const std::string_view key : {"relayURL", "deviceID", "deviceName", "maxClipboardBytes"}) {
        const auto value = suite ? suite->object(key) : std::nullopt;
        if (!value) {
            if (key == "relayURL") line(key, "not set (sends fail until it is set)");
            if (key == "deviceID") line(key, "not set (a new identifier for each send)");
            if (key == "deviceName") {
                line(key, "not set (\"" + neutralisedForTerminal(defaultDeviceName()) + "\")");
            }
            if (key == sizeKey) {
                line(key,
                     "not set (" + std::to_string(ShareViewController::defaultSizeLimit) + ")");
            }
            continue;
        }
        // Text is shown without JSON quotes; a value of another type, such as a number, is shown
        // as its JSON form.
        std::string shown =
            value->is_string() ? std::string(value->get_string()) : boost::json::serialize(*value);
        if (key == "relayURL") {
            if (!value->is_string()) {
                shown += "  (refused: not text)";
            } else if (const auto problem = relayURLProblem(shown)) {
                shown += "  (refused by sends: " + *problem + ")";
            }
        }
        line(key, shown);
    }

    const auto store = SecureItemStore::fromEnvironment();
    const KeychainStore keychain(*store, BundleInformation::main());
    const auto group = keychain.sharedAccessGroup();
    out << "Secrets (" << secretStoreName() << ", "
        << (group ? "access group " + *group : std::string("no shared access group")) << "):\n";
    // Checked before the single reads, so that a damaged store is reported as unknown and not as
    // secrets that are "not set".
    if (isDamaged(*store)) {
        out << "  " << damagedStoreText(*store) << "\n";
        for (const std::string_view key : secretKeys) line(key, "unknown (the store is damaged)");
        return;
    }
    for (const std::string_view key : secretKeys) {
        // A read in any group, as a send's lookup does, but without its copy into the group.
        const auto secret = keychain.read(key, std::nullopt);
        if (!secret) {
            line(key, "not set");
        } else if (secret->empty()) {
            line(key, "set but empty");
        } else {
            line(key, "set (hidden)");
        }
    }
}

// Every check throws before the write, so "saved" is printed only once the suite has taken the
// value.
void setPreference(const std::string& key, const std::string& value, std::ostream& out) {
    if (!isPreferenceKey(key)) {
        throw UsageError("'" + key +
                         "' is not a setting; use relayURL, deviceID, deviceName or "
                         "maxClipboardBytes (secrets go through set-secret).");
    }
    if (key == sizeKey) {
        PreferenceSuite::write(AppGroupIdentifier, key, boost::json::value(parseSize(value)));
    } else {
        if (!SecureItemStore::isStorableText(value)) {
            throw UsageError("The value of " + key + " must be UTF-8 text without NUL.");
        }
        if (key == "relayURL") {
            if (const auto problem = relayURLProblem(value)) {
                throw UsageError("'" + value + "' would be refused by sends: " + *problem);
            }
        }
        if (key == "deviceID") {
            try {
                checkDeviceID(value);
            } catch (const std::invalid_argument& error) {
                // Rethrown as a UsageError so that the dispatcher answers with status 2 and the
                // help hint, not with status 1 as for a failure.
                throw UsageError(error.what());
            }
        }
        PreferenceSuite::write(AppGroupIdentifier, key, boost::json::value(value));
    }
    out << key << " saved.\n";
}

void setSecret(const std::string& key, int input, std::ostream& out, std::ostream& err) {
    if (!isOneOf(key, secretKeys)) {
        throw UsageError("'" + key + "' is not a secret; use pairingCode or relayToken.");
    }
    // The store is chosen before anything is typed, so that a bad choice costs no typing.
    const auto store = SecureItemStore::fromEnvironment();
    const KeychainStore keychain(*store, BundleInformation::main());
    const std::string value = readSecretLine(input, err, key + ": ");
    if (value.empty()) throw std::runtime_error("The " + key + " is empty; nothing was saved.");
    if (!SecureItemStore::isStorableText(value)) {
        throw std::runtime_error("The " + key + " is not UTF-8 text; nothing was saved.");
    }
    const auto group = keychain.sharedAccessGroup();
    // A missing group is a warning, not a failure: the write below goes ahead with an empty group.
    if (!group) {
        err << "quintarrow config: the bundle information names no shared access group ("
            << std::string(KeychainStore::accessGroupKey)
            << "); the secret is stored without one, where sends still find it.\n";
    }
    try {
        keychain.write(value, key, group);
    } catch (const std::exception& error) {
        // A damaged store gets its own text, which tells where the file is and what to do; any
        // other failure passes on the store's message.
        const auto* status = dynamic_cast<const OSStatusError*>(&error);
        if (status && status->code() == secure_item_status::decode) {
            throw std::runtime_error("Could not save the " + key + ". " + damagedStoreText(*store));
        }
        throw std::runtime_error("Could not save the " + key + " in the " + secretStoreName() +
                                 " store: " + error.what());
    }
    out << key << " saved in the " << secretStoreName() << " store.\n";
}

}  // namespace

// The prompt is flushed because the read below goes straight to the descriptor. The guard lives
// until the line is read, so echo also returns when readLine throws.
std::string readSecretLine(int input, std::ostream& promptStream, const std::string& prompt) {
    if (!isatty(input)) return readLine(input);
    promptStream << prompt << std::flush;
    EchoOff quiet(input);
    return readLine(input);
}

int runConfigCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err,
                     int input) {
    // Help wins wherever it stands, even in the place of a value: "set deviceName -h" prints the
    // help and changes nothing.
    for (const auto& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            out << configCommandHelp;
            return 0;
        }
    }
    if (arguments.empty()) {
        throw UsageError("config needs one of show, set, unset or set-secret.");
    }
    const std::string& action = arguments[0];
    const auto rest = arguments.subspan(1);
    if (action == "show") {
        if (!rest.empty()) throw UsageError("show takes no arguments.");
        show(out);
    } else if (action == "set") {
        // Tested before the argument count, so that "set pairingCode" without a value gets this
        // advice too. The message names the key and never repeats the value.
        if (!rest.empty() && isOneOf(rest[0], secretKeys)) {
            throw UsageError(
                "secrets are never taken from the command line; use 'quintarrow "
                "config set-secret " +
                rest[0] + "' and type or pipe the value.");
        }
        if (rest.size() != 2) throw UsageError("set needs KEY VALUE.");
        setPreference(rest[0], rest[1], out);
    } else if (action == "unset") {
        if (rest.size() != 1) throw UsageError("unset needs KEY.");
        if (!isPreferenceKey(rest[0])) {
            throw UsageError("'" + rest[0] +
                             "' is not a setting; use relayURL, deviceID, deviceName or "
                             "maxClipboardBytes.");
        }
        // An empty optional in place of a value removes the key.
        PreferenceSuite::write(AppGroupIdentifier, rest[0], std::nullopt);
        out << rest[0] << " removed.\n";
    } else if (action == "set-secret") {
        // More than one argument suggests that the secret was typed on the command line, so the
        // message says where it belongs and does not repeat it.
        if (rest.size() > 1) {
            throw UsageError(
                "set-secret reads the value from standard input, never from the "
                "command line; give only the name.");
        }
        if (rest.empty()) throw UsageError("set-secret needs pairingCode or relayToken.");
        setSecret(rest[0], input, out, err);
    } else {
        throw UsageError("unknown action '" + action + "'; use show, set, unset or set-secret.");
    }
    return 0;
}

int runConfigCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
    return runConfigCommand(arguments, out, err, STDIN_FILENO);
}

}  // namespace quintarrow
