// Shared HTML in any declared encoding: a found declaration is the label at its place in the
// document; the result is valid UTF-8, valid UTF-8 comes back unchanged, a converted document
// whose markup before the declaration is plain ASCII keeps it and declares "utf-8" where it
// declared its encoding, and anything else is refused as such.
#include "FuzzSupport.h"
#include "protocol/QuintarrowProtocolError.h"
#include "protocol/Utf8.h"
#include "share/TextEncoding.h"

using namespace quintarrow;

namespace {

// Plain markup ASCII, which every encoding that a document may declare reads as itself (no
// shift sequences of ISO-2022 or HZ, no '\\' or '~' that Japanese encodings map elsewhere).
bool isPlainMarkup(std::string_view text) {
    for (const char c : text) {
        const bool blank = c == '\t' || c == '\n' || c == '\f' || c == '\r';
        if (!blank && (c < ' ' || c > '}' || c == '\\')) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view html = fuzz::text(data, size);
    const auto declaration = declaredHtmlCharset(html);
    if (declaration) {
        fuzz::require(!declaration->label.empty(), "a declaration names something");
        fuzz::require(declaration->offset <= html.size() &&
                          declaration->length <= html.size() - declaration->offset,
                      "the declaration lies within the document");
        fuzz::require(html.substr(declaration->offset, declaration->length) == declaration->label,
                      "the label is the bytes at its place");
    }
    std::string converted;
    try {
        converted = sharedHtml(std::string(html));
    } catch (const QuintarrowProtocolError& error) {
        fuzz::require(error.kind() == QuintarrowProtocolError::Kind::rejected, "refused as such");
        fuzz::require(!isValidUtf8(html), "valid UTF-8 is never refused");
        return 0;
    }
    fuzz::require(isValidUtf8(converted), "the result is UTF-8");
    if (isValidUtf8(html)) {
        fuzz::require(converted == html, "valid UTF-8 comes back unchanged");
    } else if (!html.starts_with("\xFE\xFF") && !html.starts_with("\xFF\xFE")) {
        fuzz::require(declaration.has_value(), "converted only from a declared encoding");
        const std::string_view before = html.substr(0, declaration->offset);
        if (isPlainMarkup(before)) {
            fuzz::require(converted.substr(0, before.size() + 5) == std::string(before) + "utf-8",
                          "a converted document declares utf-8 in its place");
        }
    }
    return 0;
}
