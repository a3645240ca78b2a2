// What a share takes from the clipboard. The first byte chooses which formats the clipboard
// offers; the rest, split at NUL bytes, are their contents in that order. Only offered formats
// are fetched, each at most once and at most two (HTML with its plain text); a usable first
// address of a "text/uri-list" is all that is fetched; the addresses are counted as the lines
// that are neither empty nor comments; and the attachment is made or refused as unsupported.
#include <boost/asio/io_context.hpp>
#include <map>

#include "FuzzSupport.h"
#include "settings/ShareError.h"
#include "share/ItemSources.h"

using namespace quintarrow;

namespace {

constexpr const char* offerable[] = {
    "text/uri-list",   "text/html", "text/plain;charset=utf-8", "text/plain", "image/png",
    "application/pdf", "TARGETS",   "application/x-qt-image",
};

class ScriptedClipboard final : public ClipboardReader {
public:
    std::vector<std::string> formats() override {
        std::vector<std::string> names;
        for (const auto& [name, content] : offered) names.push_back(name);
        return names;
    }
    std::vector<std::uint8_t> read(const std::string& format, std::size_t limit) override {
        fuzz::require(offered.contains(format), "only offered formats are fetched");
        fuzz::require(++reads[format] == 1, "each format is fetched once");
        const std::string& content = offered.at(format);
        if (content.size() > limit) throw ClipboardFormatTooLarge();
        return {content.begin(), content.end()};
    }

    std::map<std::string, std::string> offered;
    std::map<std::string, int> reads;
};

std::size_t addressLines(std::string_view list) {
    std::size_t count = 0;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find('\n'), list.size());
        std::string_view line = list.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() != '#') ++count;
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ScriptedClipboard clipboard;
    std::string_view rest = fuzz::text(data + 1, size - 1);
    for (std::size_t i = 0; i < std::size(offerable); ++i) {
        if (!(data[0] & (1u << i))) continue;
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        clipboard.offered[offerable[i]] = std::string(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    const std::vector<ClipboardFormat> formats = sharedClipboardFormats(clipboard);
    fuzz::require(formats.size() <= 2, "at most two formats are fetched");
    if (formats.size() == 2) {
        fuzz::require(
            formats[0].mimeType == "text/html" && formats[1].mimeType.starts_with("text/plain"),
            "two formats are HTML and its plain text");
    }
    for (const ClipboardFormat& format : formats) {
        const std::string& content = clipboard.offered.at(format.mimeType);
        fuzz::require(std::string(format.bytes.begin(), format.bytes.end()) == content,
                      "a format's bytes are the clipboard's");
    }
    const bool list = !formats.empty() && formats[0].mimeType == "text/uri-list";
    fuzz::require(clipboardAddressCount(formats) ==
                      (list ? addressLines(clipboard.offered.at("text/uri-list")) : 0),
                  "the addresses are the lines that are neither empty nor comments");
    static boost::asio::io_context io;
    try {
        clipboardAttachment(formats, io.get_executor());
    } catch (const ShareError& error) {
        fuzz::require(error.kind() == ShareError::Kind::unsupportedContent,
                      "only an unsupported clipboard is refused");
    }
    return 0;
}
