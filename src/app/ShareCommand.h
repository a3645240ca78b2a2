#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/UploadProgress.h"
#include "platform/ExtensionContext.h"
#include "platform/ItemProvider.h"

namespace quintarrow {

class ShareViewController;

/// Exit statuses of `quintarrow-share`.
namespace ShareExit {
inline constexpr int sent = 0;
inline constexpr int failed = 1;
inline constexpr int usage = 2;
inline constexpr int cancelled = 130;
}  // namespace ShareExit

/// Which sheet shows the share: the Qt window, the terminal sheet, or none (scripts).
enum class ShareInterface { automatic, window, terminal, none };

/// What the command line of `quintarrow-share` asks for. Exactly one source of content is
/// chosen once `resolveSource` has run.
struct ShareOptions {
    enum class Source { none, path, link, text, html, standardInput, clipboard };

    bool help = false;
    bool version = false;
    bool send = false;
    /// `--each`: every named item is shared on its own, one share after another.
    bool each = false;
    bool json = false;
    ShareInterface interface = ShareInterface::automatic;
    Source source = Source::none;
    /// The path, or the link's text, of a positional item.
    std::string item;
    /// `--text`; the plain text of `--html` when both are given.
    std::optional<std::string> text;
    /// `--html FILE`.
    std::optional<std::string> htmlFile;
    /// With `each`: the items as given, and the other arguments that every share repeats.
    std::vector<std::string> eachItems;
    std::vector<std::string> eachOptions;
};

/// The usage text that `--help` prints, exit statuses included.
std::string shareUsage();

/// Reads the arguments after the program name. Throws `UsageError` for an unknown option, a
/// missing value, a value given to a flag, a bad `--ui` value, more than one item (one item per
/// share) unless `--each` is given, or an item that is neither an existing file nor a URL with
/// a scheme. Leaves `source` at `none` when no item was named.
ShareOptions parseShareArguments(std::span<const std::string> arguments);

/// What a positional argument names: `path` for an existing file, an absolute path or a
/// "file:" URL (which becomes its local path), `link` for any other URI reference with a scheme (a
/// fragment, query, "mailto:" or "urn:" included). Sets `source` and `item`. Anything else throws
/// `UsageError` saying so, with the https URL a bare domain name probably meant.
void classifyItem(ShareOptions& options, const std::string& argument);

/// Shares each of `options.eachItems` in turn, each by its own run of `program` (with
/// `options.eachOptions` and the item) so that each gets its own sheet, waiting for one to end
/// before the next starts. A terminating signal ends the turn after the current share (and is
/// passed on to it when it is SIGTERM). Returns 0 when every share was sent, else the exit
/// status of the first that was not. Call with SIGINT and SIGTERM blocked.
int shareEachInTurn(const std::string& program, const ShareOptions& options);

/// Reads at most `limit` + 1 bytes from the descriptor, so that a caller can tell that there
/// was more than `limit` without holding more. Throws `std::system_error` on a read error.
ByteBuffer readCapped(int fd, std::size_t limit);

/// The attachment for bytes read from standard input: PNG data when they start with the PNG
/// signature, plain text when they are valid UTF-8, otherwise a file of type "public.data".
/// Throws `ShareError::invalidFile` for more than the manual-transfer limit.
std::shared_ptr<ItemProvider> standardInputAttachment(ByteBuffer bytes,
                                                      boost::asio::any_io_executor executor);

/// One desktop clipboard format: its MIME type and bytes.
struct ClipboardFormat {
    std::string mimeType;
    ByteBuffer bytes;
};

/// Whether a clipboard format is content the user copied: a MIME type, not one of the
/// selection's bookkeeping targets (TARGETS, MULTIPLE, TIMESTAMP, …) or a toolkit's private
/// format.
bool isClipboardContent(std::string_view format);

/// The attachment for the desktop clipboard's formats: "text/uri-list" as its first URL,
/// "text/html" as HTML, "text/plain" as plain text, "image/png" as PNG data and any other
/// format for which `isClipboardContent` holds as data of its mapped type (or "public.data"),
/// in that order of preference. Throws `ShareError::unsupportedContent` when nothing is left.
std::shared_ptr<ItemProvider> clipboardAttachment(const std::vector<ClipboardFormat>& formats,
                                                  boost::asio::any_io_executor executor);

/// The attachment for every source except standard input and the clipboard, whose bytes the
/// caller reads first. Throws `ShareError::invalidFile` when the HTML file cannot be read.
std::shared_ptr<ItemProvider> commandLineAttachment(const ShareOptions& options,
                                                    boost::asio::any_io_executor executor);

/// The request that the host hands to the controller: one item with one attachment.
std::shared_ptr<ExtensionContext> shareRequest(std::shared_ptr<ItemProvider> attachment);

/// The host side of one share: creates the controller with the real publisher, calls its
/// life-cycle entry points, follows its sheet, presses Send for `--send`, writes the `--json`
/// lines and decides the exit status. `finish` is called once with that status; the caller
/// then ends its main loop. Main thread only (the executor's thread); owned by the caller and
/// kept alive until its loop has ended.
class ShareSession : public std::enable_shared_from_this<ShareSession> {
public:
    ShareSession(boost::asio::any_io_executor mainExecutor, const ShareOptions& options,
                 std::ostream& out, std::ostream& err, std::function<void(int)> finish);

    /// Creates the controller for `request` and calls `loadView` (the caller may then attach a
    /// view to `controller()->sheet()`).
    void create(std::shared_ptr<ExtensionContext> request);
    /// Calls `viewDidLoad`, which starts loading.
    void start();
    /// Cancels the request, as a terminating signal asks.
    void cancel();

    const std::shared_ptr<ShareViewController>& controller() const { return m_controller; }

private:
    /// At most about ten progress lines a second; the one that says all is written always.
    static constexpr std::chrono::milliseconds minimumProgressInterval{100};

    void sheetChanged();
    void evaluate();
    void uploadProgressed(UploadProgress progress);
    /// Writes a state's line unless it is the line written last.
    void emit(const std::string& line);
    void write(const std::string& line);
    void end(int status);

    boost::asio::any_io_executor m_executor;
    ShareOptions m_options;
    std::ostream& m_out;
    std::ostream& m_err;
    std::function<void(int)> m_finish;
    std::shared_ptr<ShareViewController> m_controller;
    bool m_evaluationQueued = false;
    bool m_sendPressed = false;
    bool m_ended = false;
    std::string m_lastLine;
    /// Whether the last state line written is the "sending" one, which progress lines follow.
    bool m_sendingShown = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastProgressLine;
    std::optional<UploadProgress> m_lastProgress;
    /// How many sends have started; progress lines follow the latest.
    std::uint64_t m_sends = 0;
};

}  // namespace quintarrow
