#include "share/TextEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "protocol/QuintarrowProtocolError.h"
#include "protocol/Utf8.h"

namespace quintarrow {
namespace {

constexpr std::size_t prescanLength = 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
        if (lower(text[at + k]) != prefix[k]) return false;
    }
    return true;
}

struct Attribute {
    std::string name;
    std::string value;
    std::size_t valueOffset = 0;
};

// Reads one attribute of a tag from `at`, which it moves past the attribute; nothing at the
// tag's end.
std::optional<Attribute> nextAttribute(std::string_view html, std::size_t& at) {
    while (at < html.size() && (isSpace(html[at]) || html[at] == '/')) ++at;
    if (at >= html.size() || html[at] == '>') return std::nullopt;
    Attribute attribute;
    while (at < html.size()) {
        const char c = html[at];
        if (c == '=' && !attribute.name.empty()) break;
        if (isSpace(c) || c == '/' || c == '>') break;
        attribute.name += lower(c);
        ++at;
    }
    while (at < html.size() && isSpace(html[at])) ++at;
    if (at >= html.size() || html[at] != '=') return attribute;
    ++at;
    while (at < html.size() && isSpace(html[at])) ++at;
    if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        const char quote = html[at++];
        attribute.valueOffset = at;
        const std::size_t end = std::min(html.find(quote, at), html.size());
        attribute.value = html.substr(at, end - at);
        at = std::min(end + 1, html.size());
        return attribute;
    }
    attribute.valueOffset = at;
    while (at < html.size() && !isSpace(html[at]) && html[at] != '>') ++at;
    attribute.value = html.substr(attribute.valueOffset, at - attribute.valueOffset);
    return attribute;
}

// The charset named in a Content-Type value such as "text/html; charset=ISO-8859-1", with its
// position inside that value.
std::optional<CharsetDeclaration> charsetInContentType(std::string_view content) {
    for (std::size_t at = 0; (at = content.find_first_of("cC", at)) != std::string_view::npos;) {
        if (!startsWithIgnoringCase(content, at, "charset")) {
            ++at;
            continue;
        }
        std::size_t k = at + 7;
        while (k < content.size() && isSpace(content[k])) ++k;
        if (k >= content.size() || content[k] != '=') {
            at = k;
            continue;
        }
        ++k;
        while (k < content.size() && isSpace(content[k])) ++k;
        if (k >= content.size()) return std::nullopt;
        std::size_t end = 0;
        if (content[k] == '"' || content[k] == '\'') {
            const char quote = content[k++];
            end = content.find(quote, k);
            if (end == std::string_view::npos) return std::nullopt;
        } else {
            end = k;
            while (end < content.size() && !isSpace(content[end]) && content[end] != ';') ++end;
        }
        if (end == k) return std::nullopt;
        return CharsetDeclaration{std::string(content.substr(k, end - k)), k, end - k};
    }
    return std::nullopt;
}

std::string trimmed(std::string_view text, std::size_t& offset) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && isSpace(text[start])) ++start;
    while (end > start && isSpace(text[end - 1])) --end;
    offset += start;
    return std::string(text.substr(start, end - start));
}

std::optional<CharsetDeclaration> metaDeclaration(std::string_view html, std::size_t& at) {
    bool contentTypeGiven = false;
    std::optional<CharsetDeclaration> fromCharset;
    std::optional<CharsetDeclaration> fromContent;
    while (const auto attribute = nextAttribute(html, at)) {
        if (attribute->name == "http-equiv") {
            std::size_t ignored = 0;
            std::string value = trimmed(attribute->value, ignored);
            std::transform(value.begin(), value.end(), value.begin(), lower);
            contentTypeGiven = contentTypeGiven || value == "content-type";
        } else if (attribute->name == "charset" && !fromCharset) {
            std::size_t offset = attribute->valueOffset;
            std::string label = trimmed(attribute->value, offset);
            if (!label.empty()) fromCharset = CharsetDeclaration{label, offset, label.size()};
        } else if (attribute->name == "content" && !fromContent) {
            if (auto found = charsetInContentType(attribute->value)) {
                found->offset += attribute->valueOffset;
                fromContent = std::move(found);
            }
        }
    }
    if (fromCharset) return fromCharset;
    if (contentTypeGiven) return fromContent;
    return std::nullopt;
}

[[noreturn]] void refuseHtml() {
    throw QuintarrowProtocolError::rejected(
        "The shared HTML is not valid UTF-8 and does not declare a character set it can be read "
        "in.");
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// The ASCII that the prescan reads markup in: blanks and every printable character but '\\'
// and '~', which some Japanese encodings map elsewhere.
constexpr std::string_view markupAscii =
    "\t\n\f\r !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`"
    "abcdefghijklmnopqrstuvwxyz{|}";

// Whether `converter` reads markup's ASCII as itself. In an encoding that does not (EBCDIC,
// BOCU-1, SCSU, …) the bytes of the declaration do not say what the prescan read, so the
// document is not in that encoding.
bool readsMarkupAsItself(UConverter* converter) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString text(markupAscii.data(), static_cast<int32_t>(markupAscii.size()),
                                  converter, status);
    ucnv_reset(converter);
    std::string utf8;
    return U_SUCCESS(status) && text.toUTF8String(utf8) == markupAscii;
}

// The converter for an encoding that a prescan found declared; nothing for one that the
// document cannot be in: unknown, UTF-8 or UTF-16 (a declaration read as ASCII means UTF-8,
// as browsers take it), or one that does not read markup as ASCII.
Converter openConverter(const std::string& label) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(label.c_str(), &status));
    if (U_FAILURE(status) || !converter) return nullptr;
    const std::string_view name = ucnv_getName(converter.get(), &status);
    // Browsers read documents labelled Latin-1 or ASCII as windows-1252; so do we.
    if (name == "ISO-8859-1" || name == "US-ASCII") return openConverter("windows-1252");
    if (name.starts_with("UTF-")) return nullptr;
    if (!readsMarkupAsItself(converter.get())) return nullptr;
    return converter;
}

// The bytes decoded by `converter`, as UTF-8; nothing when a byte sequence is not valid in it.
std::optional<std::string> toUtf8(std::string_view bytes, UConverter* converter) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    const icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter,
                                  status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string utf8;
    text.toUTF8String(utf8);
    return utf8;
}

std::string decodedOrRefused(std::string_view bytes, const char* encoding) {
    UErrorCode status = U_ZERO_ERROR;
    const Converter converter(ucnv_open(encoding, &status));
    if (U_FAILURE(status) || !converter) refuseHtml();
    auto converted = toUtf8(bytes, converter.get());
    if (!converted) refuseHtml();
    return std::move(*converted);
}

// The byte order of a document in UTF-16 that has no byte-order mark: markup starts with an
// ASCII character, whose other byte is zero; UTF-8 never starts with a zero byte.
const char* unmarkedUtf16(std::string_view html) {
    if (html.size() < 2 || html.size() % 2 != 0) return nullptr;
    const bool firstZero = html[0] == '\0';
    if (firstZero == (html[1] == '\0')) return nullptr;
    if (static_cast<unsigned char>(html[firstZero ? 1 : 0]) >= 0x80) return nullptr;
    return firstZero ? "UTF-16BE" : "UTF-16LE";
}

bool holdsNonAscii(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The first declaration that prescans `html` up to `limit` bytes.
std::optional<CharsetDeclaration> findDeclaration(std::string_view html, std::size_t limit) {
    std::size_t at = 0;
    while (at < std::min(html.size(), limit)) {
        if (html[at] != '<') {
            ++at;
        } else if (startsWithIgnoringCase(html, at, "<!--")) {
            const std::size_t end = html.find("-->", at + 2);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
        } else if (startsWithIgnoringCase(html, at, "<meta") && at + 5 < html.size() &&
                   (isSpace(html[at + 5]) || html[at + 5] == '/')) {
            at += 5;
            if (auto found = metaDeclaration(html, at)) return found;
        } else if (at + 1 < html.size() &&
                   (isLetter(html[at + 1]) ||
                    (html[at + 1] == '/' && at + 2 < html.size() && isLetter(html[at + 2])))) {
            at = html.find_first_of(" \t\n\f\r>", at);
            if (at == std::string_view::npos) return std::nullopt;
            while (nextAttribute(html, at)) {
            }
        } else if (at + 1 < html.size() &&
                   (html[at + 1] == '!' || html[at + 1] == '/' || html[at + 1] == '?')) {
            at = html.find('>', at);
            if (at == std::string_view::npos) return std::nullopt;
        } else {
            ++at;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<CharsetDeclaration> declaredHtmlCharset(std::string_view html) {
    return findDeclaration(html, prescanLength);
}

bool namesUtf8(const std::string& label) {
    UErrorCode status = U_ZERO_ERROR;
    const Converter converter(ucnv_open(label.c_str(), &status));
    return U_SUCCESS(status) && converter &&
           std::string_view(ucnv_getName(converter.get(), &status)) == "UTF-8";
}

std::string sharedText(std::string text) {
    if (!isValidUtf8(text)) {
        throw QuintarrowProtocolError::rejected("The shared text is not valid UTF-8.");
    }
    return text;
}

std::string sharedHtml(std::string html) {
    std::string utf8;
    if (html.starts_with("\xEF\xBB\xBF")) {
        utf8 = html.substr(3);
        if (!isValidUtf8(utf8)) refuseHtml();
    } else if (html.starts_with("\xFE\xFF") || html.starts_with("\xFF\xFE")) {
        utf8 = decodedOrRefused(std::string_view(html).substr(2),
                                html[0] == '\xFE' ? "UTF-16BE" : "UTF-16LE");
    } else if (const char* order = unmarkedUtf16(html)) {
        utf8 = decodedOrRefused(html, order);
    } else {
        const auto declaration = declaredHtmlCharset(html);
        const Converter converter = declaration ? openConverter(declaration->label) : nullptr;
        // Text in a legacy encoding is practically never valid UTF-8 once it holds anything
        // beyond ASCII; such bytes under another declaration were converted and the
        // declaration left stale. Seven-bit text is read as declared (ISO-2022-JP is seven-bit).
        if (isValidUtf8(html) && (!converter || holdsNonAscii(html))) {
            utf8 = std::move(html);
        } else if (converter) {
            auto converted = toUtf8(html, converter.get());
            if (!converted) refuseHtml();
            utf8 = std::move(*converted);
        } else {
            refuseHtml();
        }
    }
    // The text now is UTF-8 and says so wherever it named its encoding.
    if (const auto declaration = findDeclaration(utf8, utf8.size());
        declaration && !namesUtf8(declaration->label)) {
        utf8.replace(declaration->offset, declaration->length, "utf-8");
    }
    return utf8;
}

}  // namespace quintarrow
