// Shared HTML in any encoding: a found declaration is the label at its place in the document;
// the result is valid UTF-8, any declaration that the result's prescan finds names UTF-8,
// UTF-8 without a mark, a zero byte at its start or a declaration comes back unchanged, and
// anything else is refused as such (seven-bit text is read as it declares, ISO-2022-JP being
// seven-bit).
#include <algorithm>

#include "FuzzSupport.h"
#include "protocol/QuintarrowProtocolError.h"
#include "protocol/Utf8.h"
#include "share/TextEncoding.h"

using namespace quintarrow;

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
        const bool sevenBit = std::all_of(
            html.begin(), html.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        fuzz::require(!isValidUtf8(html) || html.starts_with("\xFE\xFF") ||
                          html.starts_with("\xFF\xFE") ||
                          (html.size() >= 2 && (html[0] == '\0') != (html[1] == '\0')) ||
                          (sevenBit && declaration),
                      "valid UTF-8 is refused only when read as UTF-16 or as declared");
        return 0;
    }
    fuzz::require(isValidUtf8(converted), "the result is UTF-8");
    if (const auto said = declaredHtmlCharset(converted)) {
        fuzz::require(namesUtf8(said->label), "the result declares UTF-8");
    }
    if (isValidUtf8(html) && !declaration && !html.starts_with("\xEF\xBB\xBF") &&
        !(html.size() >= 2 && (html[0] == '\0') != (html[1] == '\0'))) {
        fuzz::require(converted == html || html.size() > 1024,
                      "UTF-8 that declares nothing comes back unchanged");
    }
    return 0;
}
