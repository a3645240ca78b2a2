/*
 * Makes item providers out of standard input, clipboard contents, files, links, text and HTML, and
 * wraps one as a share request. The clipboard takes two steps: sharedClipboardFormats() decides
 * which formats to read, and clipboardAttachment() turns them into representations, the preferred
 * ones first. Input read here is taken up to one byte past its limit, so that an oversized source
 * is recognised without reading all of it. Failures known early are thrown while the provider is
 * built; failedAttachment() instead carries an error that appears on loading.
 */
#include "share/ItemSources.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/TypeIdentifiers.h"
#include "protocol/Utf8.h"
#include "settings/ShareError.h"
#include "share/LinkText.h"
#include "share/SharedFile.h"

namespace quintarrow {
namespace {

using Representation = InMemoryItemProvider::Representation;

constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::string textOf(const ByteBuffer& bytes) { return std::string(bytes.begin(), bytes.end()); }
/// The addresses of a "text/uri-list", in order; comment lines start with '#'.
std::vector<std::string> uriListAddresses(const ByteBuffer& list) {
    const std::string text = textOf(list);
    std::vector<std::string> addresses;
    std::size_t start = 0;
    while (start < text.size()) {
        // For "#c\r\na\r\nb" the first line ends at 3 and is dropped as a comment, the second
        // gives "a", and the last, without a line break, ends at the text's size and gives "b".
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() != '#') addresses.push_back(std::move(line));
        // After a last line without a break this is one past the size, which ends the loop.
        start = end + 1;
    }
    return addresses;
}

std::shared_ptr<ItemProvider> inMemory(std::vector<Representation> representations,
                                       boost::asio::any_io_executor executor) {
    return std::make_shared<InMemoryItemProvider>(std::move(representations), std::nullopt,
                                                  std::move(executor));
}

// Answers each load with the one stored error. The completion runs inside the load call, before
// that call returns.
class FailedItemProvider final : public ItemProvider {
public:
    explicit FailedItemProvider(std::exception_ptr error) : m_error(std::move(error)) {}

    std::vector<std::string> registeredTypeIdentifiers() const override {
        // One general type is offered, so that there is something to request and the error can
        // come out.
        return {std::string(TypeIdentifiers::data)};
    }
    std::optional<std::string> suggestedName() const override { return std::nullopt; }
    void loadItem(const std::string&, ItemCompletion completion) override {
        completion(std::nullopt, m_error);
    }
    void loadDataRepresentation(const std::string&, DataCompletion completion) override {
        completion(std::nullopt, m_error);
    }
    void loadFileRepresentation(const std::string&, FileCompletion completion) override {
        completion(std::nullopt, m_error);
    }

private:
    std::exception_ptr m_error;
};

}  // namespace

// Returns at most `limit` + 1 bytes and leaves the verdict to the caller. With a limit of 10 and
// 10 bytes held, one more byte is asked for: if it comes, the size of 11 shows that the input is
// too long; if not, the 10 bytes are the whole input.
ByteBuffer readCapped(int fd, std::size_t limit) {
    ByteBuffer bytes;
    std::array<std::uint8_t, 65536> chunk{};
    while (bytes.size() <= limit) {
        const std::size_t wanted = std::min(chunk.size(), limit + 1 - bytes.size());
        const ssize_t got = ::read(fd, chunk.data(), wanted);
        if (got < 0) {
            // A signal interrupted the read before it delivered anything, so nothing is lost by
            // asking again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "reading standard input");
        }
        // Only zero marks the end of the input. A pipe may deliver less than was wanted, and the
        // loop then goes on.
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    return bytes;
}

// Guesses the type from the bytes: PNG by its signature, then text if the whole buffer is valid
// UTF-8, otherwise plain data. Only plain data gets a suggested name.
std::shared_ptr<ItemProvider> standardInputAttachment(ByteBuffer bytes,
                                                      boost::asio::any_io_executor executor) {
    if (bytes.size() > manualTransferLimit) throw ShareError::invalidFile();
    std::vector<Representation> representations;
    std::optional<std::string> name;
    // The size is tested first because std::equal would read past the end of a shorter buffer.
    if (bytes.size() >= pngSignature.size() &&
        std::equal(pngSignature.begin(), pngSignature.end(), bytes.begin())) {
        representations.push_back({std::string(TypeIdentifiers::png), std::move(bytes)});
    } else if (isValidUtf8(
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        representations.push_back({std::string(TypeIdentifiers::utf8PlainText), textOf(bytes)});
    } else {
        representations.push_back({std::string(TypeIdentifiers::data), std::move(bytes)});
        name = "stdin";
    }
    return std::make_shared<InMemoryItemProvider>(std::move(representations), std::move(name),
                                                  std::move(executor));
}

bool isClipboardContent(std::string_view format) {
    // The selection's bookkeeping targets (TARGETS, MULTIPLE, TIMESTAMP, SAVE_TARGETS, DELETE,
    // UTF8_STRING and the like) are X atom names, never "type/subtype"; toolkits add private
    // formats that only they can read.
    static constexpr std::string_view privatePrefixes[] = {
        "application/x-qt-",  "x-special/",         "chromium/",          "text/_moz_",
        "application/x-moz-", "application/x-kde-", "application/x-gtk-", "application/x-gnome-",
    };
    const std::size_t slash = format.find('/');
    // Both sides of the slash must hold something: "TARGETS", "/png" and "image/" are all refused.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == format.size()) return false;
    // The prefixes are lowercase, so the comparison uses a lowercase copy and "Chromium/x" is
    // refused like "chromium/x".
    std::string lowered(format);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string_view prefix : privatePrefixes) {
        if (lowered.starts_with(prefix)) return false;
    }
    return true;
}

// Orders the representations as link, HTML, plain text, PNG, then the remaining formats as
// offered. Formats that yield nothing are passed over, and the call fails only when none is left.
std::shared_ptr<ItemProvider> clipboardAttachment(const std::vector<ClipboardFormat>& formats,
                                                  boost::asio::any_io_executor executor) {
    std::vector<Representation> preferred;
    std::vector<Representation> others;
    // Matches the MIME type exactly, case included. The pointer leads into `formats`, which stays
    // unchanged throughout.
    auto find = [&](std::string_view mime) -> const ClipboardFormat* {
        for (const ClipboardFormat& format : formats) {
            if (format.mimeType == mime) return &format;
        }
        return nullptr;
    };
    if (const ClipboardFormat* list = find("text/uri-list")) {
        const std::vector<std::string> addresses = uriListAddresses(list->bytes);
        if (!addresses.empty()) {
            // Only the first address becomes a link. One that linkFromText() declines is still
            // used if it parses as a URI reference; if both fail, the list adds nothing and the
            // other formats decide.
            if (auto link = linkFromText(addresses.front())) {
                preferred.push_back({std::string(TypeIdentifiers::url), std::move(*link)});
            } else if (const auto url = boost::urls::parse_uri_reference(addresses.front())) {
                preferred.push_back({std::string(TypeIdentifiers::url), boost::urls::url(*url)});
            }
        }
    }
    if (const ClipboardFormat* html = find("text/html")) {
        preferred.push_back({std::string(TypeIdentifiers::html), textOf(html->bytes)});
    }
    // The variant that states its encoding is preferred; the bare one is only a substitute.
    const ClipboardFormat* plain = find("text/plain;charset=utf-8");
    if (!plain) plain = find("text/plain");
    if (plain) preferred.push_back({std::string(TypeIdentifiers::plainText), textOf(plain->bytes)});
    if (const ClipboardFormat* png = find("image/png")) {
        preferred.push_back({std::string(TypeIdentifiers::png), png->bytes});
    }
    // Any other real format is a file of its own type; the first one offered wins, with its
    // own bytes.
    for (const ClipboardFormat& format : formats) {
        const std::string& mime = format.mimeType;
        // The prefix test covers each "text/plain" variant, so text is not added again as a file.
        if (mime == "text/uri-list" || mime == "text/html" || mime.starts_with("text/plain") ||
            mime == "image/png" || !isClipboardContent(mime)) {
            continue;
        }
        // A MIME type without a known identifier is still kept, as general data.
        const std::string type =
            TypeIdentifiers::forMimeType(mime).value_or(std::string(TypeIdentifiers::data));
        others.push_back({type, format.bytes});
    }
    // Appended last, so that a file never comes before a link, text or PNG.
    preferred.insert(preferred.end(), std::make_move_iterator(others.begin()),
                     std::make_move_iterator(others.end()));
    if (preferred.empty()) throw ShareError::unsupportedContent();
    return std::make_shared<InMemoryItemProvider>(std::move(preferred), std::nullopt,
                                                  std::move(executor));
}

// Reads from the clipboard only what will be sent. The choices are tried in order: a usable
// address list, HTML with its plain text, plain text alone, PNG, then the first other real format.
// Each success returns at once, so later formats are not read.
std::vector<ClipboardFormat> sharedClipboardFormats(ClipboardReader& clipboard) {
    const std::vector<std::string> offered = clipboard.formats();
    auto has = [&](std::string_view format) {
        return std::find(offered.begin(), offered.end(), format) != offered.end();
    };
    auto read = [&](const std::string& format) {
        try {
            const std::vector<std::uint8_t> bytes = clipboard.read(format, manualTransferLimit);
            return ClipboardFormat{format, ByteBuffer(bytes.begin(), bytes.end())};
        } catch (const ClipboardFormatTooLarge&) {
            // One chosen format over the limit ends the whole selection; no smaller format is
            // tried in its place.
            throw ShareError::invalidFile();
        }
    };
    std::vector<ClipboardFormat> formats;
    if (has("text/uri-list")) {
        formats.push_back(read("text/uri-list"));
        const std::vector<std::string> addresses = uriListAddresses(formats.front().bytes);
        // The same parse is the last resort in clipboardAttachment(), so a list accepted here
        // yields a link there.
        if (!addresses.empty() && boost::urls::parse_uri_reference(addresses.front())) {
            return formats;
        }
        // Without this, an unusable list would be returned along with the HTML below.
        formats.clear();
    }
    const char* plain = has("text/plain;charset=utf-8") ? "text/plain;charset=utf-8"
                        : has("text/plain")             ? "text/plain"
                                                        : nullptr;
    // HTML takes the plain text along, so that the receiver of the formats has both.
    if (has("text/html")) {
        formats.push_back(read("text/html"));
        if (plain) formats.push_back(read(plain));
        return formats;
    }
    if (plain) return {read(plain)};
    if (has("image/png")) return {read("image/png")};
    // A list without a usable address is no file of its own.
    for (const std::string& format : offered) {
        // The list has to be excluded by name, because "text/uri-list" passes
        // isClipboardContent().
        if (format != "text/uri-list" && isClipboardContent(format)) return {read(format)};
    }
    // Empty here, since every successful choice has returned; clipboardAttachment() answers an
    // empty list with unsupportedContent.
    return formats;
}

// Counts the address lines without parsing them, so the number can exceed the single link that
// clipboardAttachment() makes.
std::size_t clipboardAddressCount(const std::vector<ClipboardFormat>& formats) {
    for (const ClipboardFormat& format : formats) {
        if (format.mimeType == "text/uri-list") return uriListAddresses(format.bytes).size();
    }
    return 0;
}

std::shared_ptr<ItemProvider> fileAttachment(const std::filesystem::path& path,
                                             boost::asio::any_io_executor executor) {
    // The extension includes its dot: "a.tar.gz" gives ".gz" and then "gz". A name such as
    // ".profile" has none, and the guard matters because substr(1) throws on an empty string.
    const std::string extension =
        path.has_extension() ? path.extension().string().substr(1) : std::string();
    const std::string type = TypeIdentifiers::forFilenameExtension(extension).value_or(
        std::string(TypeIdentifiers::data));
    return std::make_shared<FileItemProvider>(path, type, std::move(executor),
                                              manualTransferLimit + 1);
}

std::shared_ptr<ItemProvider> linkAttachment(const std::string& url,
                                             boost::asio::any_io_executor executor) {
    // The URL is parsed here, so malformed text throws now and not when the item is loaded.
    return inMemory({{std::string(TypeIdentifiers::url), boost::urls::url(url)}},
                    std::move(executor));
}

std::shared_ptr<ItemProvider> textAttachment(std::string text,
                                             boost::asio::any_io_executor executor) {
    return inMemory({{std::string(TypeIdentifiers::utf8PlainText), std::move(text)}},
                    std::move(executor));
}

std::shared_ptr<ItemProvider> htmlAttachment(const std::filesystem::path& htmlFile,
                                             std::optional<std::string> text,
                                             boost::asio::any_io_executor executor) {
    // Binary mode keeps line endings as they are, so the size checked is the size in the file.
    std::ifstream file(htmlFile, std::ios::binary);
    if (!file) throw ShareError::invalidFile();
    std::string html;
    html.resize(manualTransferLimit + 1);
    // A file shorter than the buffer sets the stream's fail and end flags, which is the normal
    // case; only bad() means a read error. The count then cuts the buffer to what was read.
    file.read(html.data(), static_cast<std::streamsize>(html.size()));
    if (file.bad()) throw ShareError::invalidFile();
    html.resize(static_cast<std::size_t>(file.gcount()));
    // A file of exactly the limit passes; the extra byte in the buffer is what reveals a longer
    // one.
    if (html.size() > manualTransferLimit) throw ShareError::invalidFile();
    std::vector<Representation> representations;
    representations.push_back({std::string(TypeIdentifiers::html), std::move(html)});
    // Added after the HTML, so the HTML stays first.
    if (text) {
        representations.push_back({std::string(TypeIdentifiers::plainText), std::move(*text)});
    }
    return inMemory(std::move(representations), std::move(executor));
}

std::shared_ptr<ItemProvider> failedAttachment(std::exception_ptr error) {
    return std::make_shared<FailedItemProvider>(std::move(error));
}

// With no attachment there are no types to choose from, and the list is empty rather than an
// error.
std::vector<std::string> LaterAttachment::registeredTypeIdentifiers() const {
    return m_attachment ? m_attachment->registeredTypeIdentifiers() : std::vector<std::string>{};
}

std::optional<std::string> LaterAttachment::suggestedName() const {
    return m_attachment ? m_attachment->suggestedName() : std::nullopt;
}

void LaterAttachment::loadItem(const std::string& typeIdentifier, ItemCompletion completion) {
    // The completion is called at once with an error, so a load started too early ends instead of
    // waiting.
    if (!m_attachment) return completion(std::nullopt, itemUnavailableError(typeIdentifier));
    m_attachment->loadItem(typeIdentifier, std::move(completion));
}

void LaterAttachment::loadDataRepresentation(const std::string& typeIdentifier,
                                             DataCompletion completion) {
    if (!m_attachment) return completion(std::nullopt, itemUnavailableError(typeIdentifier));
    m_attachment->loadDataRepresentation(typeIdentifier, std::move(completion));
}

void LaterAttachment::loadFileRepresentation(const std::string& typeIdentifier,
                                             FileCompletion completion) {
    if (!m_attachment) return completion(std::nullopt, itemUnavailableError(typeIdentifier));
    m_attachment->loadFileRepresentation(typeIdentifier, std::move(completion));
}

// The request holds one input item with one attachment, whichever function above made it.
std::shared_ptr<ExtensionContext> shareRequest(std::shared_ptr<ItemProvider> attachment) {
    ExtensionItem item;
    item.attachments = std::vector<std::shared_ptr<ItemProvider>>{std::move(attachment)};
    return std::make_shared<ExtensionContext>(std::vector<InputItem>{std::move(item)});
}

}  // namespace quintarrow
