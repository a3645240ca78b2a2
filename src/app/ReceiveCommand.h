#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "protocol/ClipboardPayload.h"
#include "protocol/RelayEvent.h"
#include "receive/ReceivedFile.h"

namespace quintarrow {

/// The command line of `quintarrow receive`.
struct ReceiveCommandOptions {
    bool help = false;
    /// Where files, images and HTML are saved; the current folder by default.
    std::filesystem::path outputFolder = ".";
    /// End with status 0 once this many items (envelopes, saved or refused) were handled.
    std::optional<std::uint64_t> count;
    /// One JSON object per event on standard output instead of lines for people.
    bool json = false;
    /// Put each item on the desktop clipboard.
    bool clipboard = false;
    /// Raise a desktop notification for each item.
    bool notify = false;
};

/// Reads `[--out DIR] [--count N] [--json] [--clipboard] [--notify]` or `--help`. Throws
/// `UsageError` for anything else.
ReceiveCommandOptions parseReceiveCommand(std::span<const std::string> arguments);

class HandledEnvelopes;

/// An envelope that was decrypted and handled: what the clipboard and notifications are given.
struct ReceivedItem {
    std::string id;
    /// The sending device; its name is empty when the relay never announced it.
    RelayDevice sender;
    /// The payload as decrypted, but for the files' contents, which are left empty once handled.
    ClipboardPayload payload;
    /// Where the payload's files, image, HTML and RTF were saved (absolute paths), in the order
    /// they were saved; what could not be saved is missing.
    std::vector<std::filesystem::path> savedFiles;
    std::optional<std::filesystem::path> savedImage;
    std::optional<std::filesystem::path> savedHtml;
    std::optional<std::filesystem::path> savedRtf;
};

/// How a `ReceivedItemHandler` reports and what it remembers.
struct ReceivedItemHandlerOptions {
    bool json = false;
    HandledEnvelopes* handled = nullptr;
    std::function<void(const ReceivedItem&)> onItem;
};

/// What the receiver does with the events of one relay connection: skips envelopes already
/// handled (`handled`, borrowed, may be null), decrypts each envelope with the pairing code,
/// prints texts and links to `out`, saves files, images and HTML into the folder open as
/// `folder` (borrowed; it must stay open), and reports what it refused on `err` without
/// stopping; with `json`, every event is one JSON object on `out` instead. Each item handled
/// goes to `onItem` when set. Thread: one thread at a time.
class ReceivedItemHandler {
public:
    using Options = ReceivedItemHandlerOptions;

    ReceivedItemHandler(std::string pairingCode, int folder, std::filesystem::path folderPath,
                        std::ostream& out, std::ostream& err, Options options = {});

    /// Handles one event. Returns true when it was an item handled (an envelope saved or
    /// refused, or one the relay sent unreadable); a repeat of an item already handled is not.
    /// An envelope is decrypted in its own storage, so the event is taken over.
    bool handle(RelayEvent event);

    /// The text of the last `failed` event, the reason a stream that ends was ended for.
    const std::optional<std::string>& lastFailure() const { return m_lastFailure; }

private:
    bool receive(EncryptedEnvelope envelope);
    /// Writes the event's JSON object with `--json`, else `line` (to `err` when `toErr`).
    void report(const std::string& jsonLine, const std::string& line, bool toErr);
    RelayDevice device(const std::string& id) const;
    void rememberNames(const RelayDevice& device);

    std::string m_pairingCode;
    int m_folder;
    std::filesystem::path m_folderPath;
    std::filesystem::path m_absoluteFolder;
    std::ostream& m_out;
    std::ostream& m_err;
    Options m_options;
    std::optional<std::string> m_lastFailure;
    /// Device names as the relay announced them; kept after a device leaves, since what it
    /// sent may arrive later.
    std::map<std::string, std::string> m_deviceNames;
};

/// What the desktop clipboard is offered for an item: MIME type and bytes, best first. Text as
/// "text/plain;charset=utf-8" (and "text/plain"), HTML as "text/html", RTF as "text/rtf", the
/// image as "image/png", a link as "text/uri-list" (unless it names a local file) beside its
/// text, saved files as "text/uri-list" of their file:// URLs. Empty when there is nothing to
/// offer.
std::vector<std::pair<std::string, std::string>> clipboardRepresentations(const ReceivedItem& item);

/// The summary and body of the notification for an item: "From DEVICE" and what arrived.
std::pair<std::string, std::string> notificationText(const ReceivedItem& item);

/// `quintarrow receive`: joins the room of the saved settings under its own device identity
/// (the saved one with "-receive" appended) and handles what arrives until SIGINT or SIGTERM
/// (status 0), `--count` items (status 0), or the relay ending the stream for good (status 1,
/// with the reason on `err`). Prints "Connected to the relay; waiting for items." on each
/// (re)connection. Envelopes already handled, also in earlier runs, are skipped (see
/// `HandledEnvelopes::defaultFile`). Throws `std::runtime_error` pointing at
/// `quintarrow config` when the settings cannot be used, when the output folder cannot be
/// opened, or when `--clipboard` finds no display.
int runReceiveCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

/// What `quintarrow receive --help` prints.
extern const char* const receiveCommandHelp;

}  // namespace quintarrow
