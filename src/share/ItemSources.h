#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clipboard/ClipboardAccess.h"
#include "platform/ExtensionContext.h"
#include "platform/ItemProvider.h"

namespace quintarrow {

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

/// Reads from the clipboard only what a share of it sends, each format capped at the
/// manual-transfer limit: "text/uri-list" when its first address is usable; else "text/html"
/// with its plain text; else plain text ("text/plain;charset=utf-8" or "text/plain"); else
/// "image/png"; else the first other format for which `isClipboardContent` holds. Empty for an
/// empty clipboard. Throws `ShareError::invalidFile` for a format over the cap, and the
/// reader's `ClipboardUnreadable` unchanged.
std::vector<ClipboardFormat> sharedClipboardFormats(ClipboardReader& clipboard);

/// How many addresses the "text/uri-list" among `formats` lists (0 without one).
std::size_t clipboardAddressCount(const std::vector<ClipboardFormat>& formats);

/// The attachment for the desktop clipboard's formats: "text/uri-list" as its first URL,
/// "text/html" as HTML, "text/plain" as plain text, "image/png" as PNG data and any other
/// format for which `isClipboardContent` holds as data of its mapped type (or "public.data"),
/// in that order of preference. Throws `ShareError::unsupportedContent` when nothing is left.
std::shared_ptr<ItemProvider> clipboardAttachment(const std::vector<ClipboardFormat>& formats,
                                                  boost::asio::any_io_executor executor);

/// A file to share, typed by its name's extension ("public.data" for none or an unknown one),
/// read lazily up to one byte past the manual-transfer limit.
std::shared_ptr<ItemProvider> fileAttachment(const std::filesystem::path& path,
                                             boost::asio::any_io_executor executor);

/// A link, exactly as given: its text and a bookmark. `url` must parse as a URI reference.
std::shared_ptr<ItemProvider> linkAttachment(const std::string& url,
                                             boost::asio::any_io_executor executor);

/// Plain text (UTF-8).
std::shared_ptr<ItemProvider> textAttachment(std::string text,
                                             boost::asio::any_io_executor executor);

/// The HTML read from `htmlFile`, with `text` as its plain text when given. Throws
/// `ShareError::invalidFile` when the file cannot be read or holds more than the
/// manual-transfer limit.
std::shared_ptr<ItemProvider> htmlAttachment(const std::filesystem::path& htmlFile,
                                             std::optional<std::string> text,
                                             boost::asio::any_io_executor executor);

/// An item that could not even be read (standard input, the clipboard, an HTML file): every
/// load fails with `error`, so that the sheet shows the failure as that of loading the item.
std::shared_ptr<ItemProvider> failedAttachment(std::exception_ptr error);

/// An attachment that stands for one known only later, such as the clipboard that the share
/// window reads once it has focus: every request goes to the attachment given to `resolve`,
/// which must come before anything asks (before the share starts loading). Until then it
/// offers nothing. Main thread.
class LaterAttachment final : public ItemProvider {
public:
    void resolve(std::shared_ptr<ItemProvider> attachment) { m_attachment = std::move(attachment); }

    std::vector<std::string> registeredTypeIdentifiers() const override;
    std::optional<std::string> suggestedName() const override;
    void loadItem(const std::string& typeIdentifier, ItemCompletion completion) override;
    void loadDataRepresentation(const std::string& typeIdentifier,
                                DataCompletion completion) override;
    void loadFileRepresentation(const std::string& typeIdentifier,
                                FileCompletion completion) override;

private:
    std::shared_ptr<ItemProvider> m_attachment;
};

/// The request that the host hands to the controller: one item with one attachment.
std::shared_ptr<ExtensionContext> shareRequest(std::shared_ptr<ItemProvider> attachment);

}  // namespace quintarrow
