#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "receive/ReceivedItem.h"

namespace quintarrow {

/// What the desktop clipboard is offered for an item: MIME type and bytes, best first. Text as
/// "text/plain;charset=utf-8" (and "text/plain"), HTML as "text/html", RTF as "text/rtf", the
/// image as "image/png", a link as "text/uri-list" (unless it names a local file) beside its
/// text, saved files as "text/uri-list" of their file:// URLs. Empty when there is nothing to
/// offer. Pure; any thread.
std::vector<std::pair<std::string, std::string>> clipboardRepresentations(const ReceivedItem& item);

/// The summary and body of the notification for an item: "From DEVICE" and what arrived, and,
/// when the item could not be put on the clipboard, that it is not there and why.
/// Pure; any thread.
std::pair<std::string, std::string> notificationText(
    const ReceivedItem& item, const std::optional<std::string>& notOnClipboard = std::nullopt);

}  // namespace quintarrow
