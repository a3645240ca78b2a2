/*
 * Answers questions about type identifiers from one fixed table: which types a type conforms to,
 * and how types map to and from filename extensions and MIME types. Conformance follows the parent
 * links upwards, while the mappings scan the table from the top or read a single entry.
 * Identifiers missing from the table conform to themselves and have no extension or MIME type.
 */
#include "platform/TypeIdentifiers.h"

#include <algorithm>
#include <cctype>

namespace quintarrow::TypeIdentifiers {
namespace {

// The views point into string literals, which last as long as the program. Parents are the direct
// ones only. Extensions and MIME types must be in lower case, because lookups compare them with
// lowered input.
struct Declaration {
    std::string_view identifier;
    std::vector<std::string_view> parents;
    std::vector<std::string_view> extensions;  // the first is the preferred one
    std::vector<std::string_view> mimeTypes;   // the first is the preferred one
};

// The public types a shared item is likely to have, with their place in the hierarchy.
const std::vector<Declaration> declarations = {
    Declaration{"public.item", {}, {}, {}},
    Declaration{"public.content", {}, {}, {}},
    Declaration{"public.composite-content", {"public.content"}, {}, {}},
    Declaration{"public.data", {"public.item"}, {}, {"application/octet-stream"}},
    Declaration{"public.directory", {"public.item"}, {}, {}},
    Declaration{"public.folder", {"public.directory"}, {}, {"inode/directory"}},
    Declaration{"public.text", {"public.data", "public.content"}, {}, {}},
    Declaration{"public.plain-text", {"public.text"}, {"txt", "text"}, {"text/plain"}},
    Declaration{"public.utf8-plain-text", {"public.plain-text"}, {}, {}},
    Declaration{"public.html", {"public.text"}, {"html", "htm"}, {"text/html"}},
    Declaration{"public.xml", {"public.text"}, {"xml"}, {"application/xml", "text/xml"}},
    Declaration{"public.json", {"public.text"}, {"json"}, {"application/json"}},
    Declaration{"public.comma-separated-values-text", {"public.text"}, {"csv"}, {"text/csv"}},
    Declaration{"net.daringfireball.markdown",
                {"public.plain-text"},
                {"md", "markdown"},
                {"text/markdown"}},
    Declaration{"public.rtf", {"public.text"}, {"rtf"}, {"text/rtf", "application/rtf"}},
    Declaration{"public.source-code", {"public.plain-text"}, {}, {}},
    Declaration{"public.shell-script", {"public.source-code"}, {"sh"}, {"application/x-sh"}},
    Declaration{"public.url", {"public.data"}, {}, {}},
    Declaration{"public.file-url", {"public.url"}, {}, {}},
    Declaration{"public.image", {"public.data", "public.content"}, {}, {}},
    Declaration{"public.png", {"public.image"}, {"png"}, {"image/png"}},
    Declaration{"public.jpeg", {"public.image"}, {"jpg", "jpeg"}, {"image/jpeg"}},
    Declaration{"com.compuserve.gif", {"public.image"}, {"gif"}, {"image/gif"}},
    Declaration{"public.tiff", {"public.image"}, {"tif", "tiff"}, {"image/tiff"}},
    Declaration{"org.webmproject.webp", {"public.image"}, {"webp"}, {"image/webp"}},
    Declaration{"public.svg-image", {"public.image", "public.xml"}, {"svg"}, {"image/svg+xml"}},
    Declaration{
        "com.adobe.pdf", {"public.data", "public.composite-content"}, {"pdf"}, {"application/pdf"}},
    Declaration{"public.audiovisual-content", {"public.data", "public.content"}, {}, {}},
    Declaration{"public.audio", {"public.audiovisual-content"}, {}, {}},
    Declaration{"public.mp3", {"public.audio"}, {"mp3"}, {"audio/mpeg"}},
    Declaration{"public.movie", {"public.audiovisual-content"}, {}, {}},
    Declaration{"public.mpeg-4", {"public.movie"}, {"mp4"}, {"video/mp4"}},
    Declaration{"public.archive", {"public.data"}, {}, {}},
    Declaration{"public.zip-archive", {"public.archive"}, {"zip"}, {"application/zip"}},
    Declaration{"org.gnu.gnu-zip-archive", {"public.archive"}, {"gz"}, {"application/gzip"}},
    Declaration{"public.tar-archive", {"public.archive"}, {"tar"}, {"application/x-tar"}},
};

// Compares identifiers exactly, case included. The pointer stays valid because the table is not
// changed after it is built.
const Declaration* find(std::string_view identifier) {
    for (const Declaration& declaration : declarations) {
        if (declaration.identifier == identifier) return &declaration;
    }
    return nullptr;
}

std::string lowercase(std::string_view text) {
    std::string result(text);
    // tolower needs a value that fits an unsigned char, so a byte such as 0xC3, negative where
    // char is signed, is converted first.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

void collect(std::string_view type, std::vector<std::string>& out) {
    // A type reachable by two paths is listed once, and the check would also stop a loop in the
    // table.
    if (std::find(out.begin(), out.end(), type) != out.end()) return;
    out.emplace_back(type);
    if (const Declaration* declaration = find(type)) {
        // Goes depth first, each parent's whole ancestry before the next parent. public.svg-image
        // gives itself, public.image, public.data, public.item, public.content, public.xml,
        // public.text; public.data and public.content, met again under public.text, are skipped.
        for (std::string_view parent : declaration->parents) collect(parent, out);
    }
}

}  // namespace

std::vector<std::string> conformingTo(std::string_view type) {
    std::vector<std::string> result;
    collect(type, result);
    return result;
}

bool conforms(std::string_view type, std::string_view parent) {
    // The list starts with the type itself, so a type conforms to itself even when the table does
    // not know it.
    const std::vector<std::string> all = conformingTo(type);
    return std::find(all.begin(), all.end(), parent) != all.end();
}

std::optional<std::string> forFilenameExtension(std::string_view extension) {
    // The extension is expected without its dot: "JPG" gives public.jpeg, while ".jpg" gives
    // nothing.
    const std::string wanted = lowercase(extension);
    for (const Declaration& declaration : declarations) {
        for (std::string_view candidate : declaration.extensions) {
            if (candidate == wanted) return std::string(declaration.identifier);
        }
    }
    return std::nullopt;
}

std::optional<std::string> forMimeType(std::string_view mimeType) {
    // Parameters after the semicolon are cut off, and the spaces left at the end are removed next:
    // "Text/HTML ; charset=utf-8" becomes "text/html". Without a semicolon, find returns npos and
    // the whole text is taken.
    std::string wanted = lowercase(mimeType.substr(0, mimeType.find(';')));
    while (!wanted.empty() && wanted.back() == ' ') wanted.pop_back();
    for (const Declaration& declaration : declarations) {
        for (std::string_view candidate : declaration.mimeTypes) {
            if (candidate == wanted) return std::string(declaration.identifier);
        }
    }
    return std::nullopt;
}

std::optional<std::string> preferredFilenameExtension(std::string_view type) {
    const Declaration* declaration = find(type);
    // Parents are not consulted: public.utf8-plain-text gives nothing although its parent
    // public.plain-text has "txt".
    if (!declaration || declaration->extensions.empty()) return std::nullopt;
    return std::string(declaration->extensions.front());
}

std::optional<std::string> preferredMimeType(std::string_view type) {
    const Declaration* declaration = find(type);
    if (!declaration || declaration->mimeTypes.empty()) return std::nullopt;
    // For public.xml this is "application/xml", though a lookup by "text/xml" leads to the same
    // type.
    return std::string(declaration->mimeTypes.front());
}

}  // namespace quintarrow::TypeIdentifiers
