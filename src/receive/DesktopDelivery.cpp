/*
 * Turns a received item into what the desktop presents: the clipboard's list of formats and the
 * notification's two texts. Both functions combine the payload as sent with the files and the
 * image saved from it, and neither keeps state. An item may carry several kinds of content at
 * once, so each kind is tested on its own.
 */
#include "receive/DesktopDelivery.h"

#include "platform/FileUrl.h"
#include "protocol/Base64Url.h"
#include "protocol/Utf8.h"

namespace quintarrow {
namespace {

/// At most 160 bytes of `text` (cut at a character boundary, "…" added), line breaks kept.
std::string shortened(const std::string& text) {
    // The limit covers the text alone; the "…" comes on top of it.
    constexpr std::size_t limit = 160;
    if (text.size() <= limit) return text;
    return std::string(utf8Prefix(text, limit)) + "…";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> clipboardRepresentations(
    const ReceivedItem& item) {
    const ClipboardPayload& payload = item.payload;
    std::vector<std::pair<std::string, std::string>> offered;
    std::string uris;
    // A URI list holds one URI per line, each ended by CRLF. For the same reason a link with a
    // line break in it is kept out below: it would read as several entries.
    for (const auto& path : item.savedFiles) uris += std::string(fileURL(path).buffer()) + "\r\n";
    // A link that names a file would have a paste in a file manager take a file of this
    // machine that the sender chose; it goes as text only.
    if (payload.bookmark && !payload.bookmark->url.starts_with("file:") &&
        payload.bookmark->url.find_first_of("\r\n") == std::string::npos) {
        uris = payload.bookmark->url + "\r\n" + uris;
    }
    // The image is offered only when it was also saved; if its text does not decode, the other
    // formats are still offered.
    if (payload.png && item.savedImage) {
        if (auto image = decodeBase64url(*payload.png)) {
            offered.emplace_back("image/png", std::string(image->begin(), image->end()));
        }
    }
    if (payload.html) offered.emplace_back("text/html", *payload.html);
    if (payload.rtf) offered.emplace_back("text/rtf", *payload.rtf);
    if (!uris.empty()) offered.emplace_back("text/uri-list", uris);
    // Plain text falls back to the link, then to the path of a saved file if there is exactly one.
    // Two files without text or link give no plain text.
    std::optional<std::string> text = payload.text;
    if (!text && payload.bookmark) text = payload.bookmark->url;
    if (!text && item.savedFiles.size() == 1) text = item.savedFiles.front().string();
    if (text) {
        offered.emplace_back("text/plain;charset=utf-8", *text);
        offered.emplace_back("text/plain", *text);
    }
    return offered;
}

std::pair<std::string, std::string> notificationText(
    const ReceivedItem& item, const std::optional<std::string>& notOnClipboard) {
    const ClipboardPayload& payload = item.payload;
    std::vector<std::string> lines;
    if (payload.bookmark) lines.push_back("Link: " + shortened(payload.bookmark->url));
    // A text that merely repeats the link is not listed twice.
    if (payload.text && !(payload.bookmark && *payload.text == payload.bookmark->url)) {
        lines.push_back("Text: " + shortened(*payload.text));
    }
    // HTML gets a line only when no text represents it.
    if (payload.html && !payload.text) lines.push_back("HTML");
    if (item.savedImage) lines.push_back("Image: " + item.savedImage->filename().string());
    for (const auto& path : item.savedFiles) lines.push_back("File: " + path.filename().string());
    if (notOnClipboard) {
        lines.push_back("Received, but not put on the clipboard: " + *notOnClipboard + ".");
    }
    std::string body;
    for (const auto& line : lines) body += (body.empty() ? "" : "\n") + line;
    const std::string& name = item.sender.name.empty() ? item.sender.id : item.sender.name;
    return {"From " + name, body};
}

}  // namespace quintarrow
