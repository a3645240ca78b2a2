/*
 * Walks the kinds of content an attachment can offer, from the most specific to a plain file, and
 * returns from the first branch that succeeds. Links, HTML and text become payload fields directly
 * on the awaiting task, while images and files pass through runOn so that encoding happens on the
 * background executor. The position of each try block decides whether a failure moves on to the
 * next kind or ends the assembly, so moving a call across one changes what the user sees.
 */
#include "share/PayloadAssembly.h"

#include <exception>
#include <optional>
#include <string>

#include "platform/BackgroundWork.h"
#include "platform/FileUrl.h"
#include "platform/TypeIdentifiers.h"
#include "protocol/Base64Url.h"
#include "protocol/UrlParsing.h"
#include "settings/ShareError.h"
#include "share/FilePayload.h"
#include "share/ItemLoading.h"
#include "share/SharedFile.h"
#include "share/TextEncoding.h"

namespace quintarrow {
namespace {

namespace types = TypeIdentifiers;

// The bookmark takes the host as its first field and falls back to the whole address when there is
// none, as with a mailto link, so that field is not left blank.
ClipboardPayload linkPayload(const boost::urls::url& url) {
    const std::string absoluteString(url.buffer());
    std::string host;
    if (url.has_authority()) host = urlHost(url).value_or(std::string());
    ClipboardPayload payload;
    payload.version = 1;
    payload.text = absoluteString;
    payload.bookmark = ClipboardBookmark{host.empty() ? absoluteString : host, absoluteString};
    return payload;
}

// Registration order decides among specific types: "public.data" then "public.jpeg" gives
// "public.jpeg". With only generic types the first one is used, and nothing is returned only for
// an empty list.
std::optional<std::string> chooseFileType(const std::vector<std::string>& registered) {
    for (const std::string& type : registered) {
        if (type != types::item && type != types::data) return type;
    }
    if (registered.empty()) return std::nullopt;
    return registered.front();
}

// Naming a file and checking its size is cheap, but the payload is built where the file was
// read, off the thread that draws the sheet.
boost::asio::awaitable<ClipboardPayload> encodedOn(boost::asio::any_io_executor background,
                                                   SharedFile file) {
    // The closure owns the file while it waits to run, and must be mutable because moving out of a
    // const capture would not hand the contents over.
    auto encoding = [file = std::move(file)]() mutable { return payload(std::move(file)); };
    co_return co_await runOn(std::move(background), std::move(encoding));
}

}  // namespace

boost::asio::awaitable<ClipboardPayload> makePayload(std::shared_ptr<ExtensionContext> context,
                                                     boost::asio::any_io_executor background) {
    // The null test must come first, since front() on an empty list is undefined.
    if (!context || context->inputItems().empty()) throw ShareError::unsupportedContent();
    const auto* item = std::get_if<ExtensionItem>(&context->inputItems().front());
    if (!item || !item->attachments || item->attachments->empty() || !item->attachments->front()) {
        throw ShareError::unsupportedContent();
    }
    // This copy of the pointer shares ownership of the attachment across every suspension below.
    const std::shared_ptr<ItemProvider> attachment = item->attachments->front();

    if (attachment->hasItemConformingToTypeIdentifier(types::url)) {
        std::optional<boost::urls::url> url;
        try {
            url = co_await loadURL(attachment);
        } catch (...) {
            // A URL that cannot be loaded may still be offered as text or as a file.
        }
        // Still empty after a failed load, which leads on to the HTML check. Reading a file URL
        // happens outside the try, so a read error ends the assembly instead of trying another
        // kind.
        if (url) {
            if (isFileURL(*url)) {
                SharedFile file = co_await readFile(*url, attachment->suggestedName(), background);
                co_return co_await encodedOn(background, std::move(file));
            }
            // A relative reference parses as a URL but means nothing on another device.
            if (!url->has_scheme()) throw ShareError::unsupportedContent();
            co_return linkPayload(*url);
        }
    }

    if (attachment->hasItemConformingToTypeIdentifier(types::html)) {
        std::optional<std::string> html;
        try {
            html = co_await loadText(attachment, std::string(types::html));
        } catch (...) {
        }
        // An empty string still counts as loaded HTML; only a load that threw falls through.
        if (html) {
            ClipboardPayload payload;
            payload.version = 1;
            // Decided here, before the sheet offers Send: text that is not UTF-8 is converted
            // from its declared encoding or refused, never sent.
            payload.html = sharedHtml(std::move(*html));
            if (attachment->hasItemConformingToTypeIdentifier(types::plainText)) {
                std::optional<std::string> text;
                try {
                    text = co_await loadText(attachment, std::string(types::plainText));
                } catch (...) {
                }
                // A failed text load leaves the HTML to go alone, but text that loads and is then
                // refused by sharedText ends the assembly, as this call is outside the try.
                if (text) payload.text = sharedText(std::move(*text));
            }
            co_return payload;
        }
    }

    if (attachment->hasItemConformingToTypeIdentifier(types::plainText)) {
        ClipboardPayload payload;
        payload.version = 1;
        // No try here: once plain text is offered, its failure is reported rather than hidden
        // behind an image or file.
        payload.text = sharedText(co_await loadText(attachment, std::string(types::plainText)));
        co_return payload;
    }

    if (attachment->hasItemConformingToTypeIdentifier(types::png)) {
        ByteBuffer bytes = co_await loadData(attachment, std::string(types::png));
        // Counted before encoding, so that an oversized image is never turned into text.
        if (bytes.size() > manualTransferLimit) throw ShareError::invalidFile();
        auto encoding = [bytes = std::move(bytes)] {
            ClipboardPayload payload;
            payload.version = 1;
            payload.png = base64url(bytes);
            return payload;
        };
        co_return co_await runOn(background, std::move(encoding));
    }

    const std::optional<std::string> type = chooseFileType(attachment->registeredTypeIdentifiers());
    if (!type) throw ShareError::unsupportedContent();
    SharedFile file = co_await loadFile(attachment, *type);
    co_return co_await encodedOn(background, std::move(file));
}

}  // namespace quintarrow
