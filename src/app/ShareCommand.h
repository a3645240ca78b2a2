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
#include "share/ItemSources.h"
#include "share/ShareSession.h"

namespace quintarrow {

class ShareViewController;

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
    /// With `each`: the items as given, and the other arguments that every share repeats. With
    /// one item, `source` and `item` are that item's too, and it is shared in this process.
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
/// "file:" URL (which becomes its local path), `link` for any other URI or IRI with a scheme (a
/// fragment, query, "mailto:" or "urn:" included; `item` is then its ASCII form, see
/// `linkFromText`). Sets `source` and `item`. Anything else throws `UsageError` saying so, with
/// the https URL that a host name without a scheme probably meant.
void classifyItem(ShareOptions& options, const std::string& argument);

/// What the session of the share is asked besides showing it: `--send`, `--json`, and with
/// `--each` the item that the JSON lines name.
ShareSessionOptions sessionOptions(const ShareOptions& options);

/// Shares each of `options.eachItems` in turn, each by its own run of `program` (with
/// `options.eachOptions` and the item) so that each gets its own sheet, waiting for one to end
/// before the next starts. A terminating signal (SIGINT or SIGTERM) ends the turn after the
/// current share, and is passed on to it unless it came from the terminal or from the share.
/// Returns 0 when every share was sent, else the exit status of the first that was not. Call with
/// SIGINT and SIGTERM blocked.
int shareEachInTurn(const std::string& program, const ShareOptions& options);

/// The attachment for every source except standard input and the clipboard, whose bytes the
/// caller reads first. Throws `ShareError::invalidFile` when the HTML file cannot be read.
std::shared_ptr<ItemProvider> commandLineAttachment(const ShareOptions& options,
                                                    boost::asio::any_io_executor executor);

}  // namespace quintarrow
