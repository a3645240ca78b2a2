#include "share/LinkText.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/Utf8.h"

namespace quintarrow {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeCharacter(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

/// The length of the scheme and its colon, or 0 when `text` does not start with one.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !isAsciiLetter(text.front())) return 0;
    std::size_t at = 1;
    while (at < text.size() && isSchemeCharacter(text[at])) ++at;
    return at < text.size() && text[at] == ':' ? at + 1 : 0;
}

/// Whether UTF-8 `text` holds a space or control character of any script (an ideographic space
/// or a line separator as much as an ASCII one): such text is words, not a link.
bool holdsSpaceOrControl(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceLength(text, at);
        const auto type = static_cast<UCharCategory>(u_charType(utf8CodePoint(text, at, length)));
        if (type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR ||
            type == U_PARAGRAPH_SEPARATOR || type == U_CONTROL_CHAR) {
            return true;
        }
        at += length;
    }
    return false;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// `text` with its percent escapes decoded; nothing when an escape is malformed.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            decoded += text[at];
            continue;
        }
        if (at + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[at + 1]);
        const int low = hexValue(text[at + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        at += 2;
    }
    return decoded;
}

/// Every byte beyond ASCII percent-encoded.
std::string asciiEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            encoded += c;
            continue;
        }
        encoded += '%';
        encoded += digits[byte >> 4];
        encoded += digits[byte & 0xf];
    }
    return encoded;
}

/// A registered host name beyond ASCII in its IDNA form, with the rules browsers apply (UTS #46
/// nontransitional, no hyphen or DNS length checks); nothing when IDNA refuses it.
std::optional<std::string> idnaHost(std::string_view name) {
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &status),
        &uidna_close);
    if (U_FAILURE(status)) return std::nullopt;
    constexpr std::uint32_t ignored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string ascii(name.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()),
                               ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
    ascii.resize(static_cast<std::size_t>(length));
    return ascii;
}

}  // namespace

std::optional<boost::urls::url> linkFromText(std::string_view text) {
    const std::size_t scheme = schemeLength(text);
    if (scheme == 0 || !isValidUtf8(text) || holdsSpaceOrControl(text)) return std::nullopt;
    std::string ascii(text.substr(0, scheme));
    std::string_view rest = text.substr(scheme);
    if (rest.starts_with("//")) {
        const std::string_view authority = rest.substr(0, rest.find_first_of("/?#", 2));
        const std::size_t at = authority.rfind('@');
        const std::size_t hostStart = at == std::string_view::npos ? 2 : at + 1;
        std::string_view host = authority.substr(hostStart);
        if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
        ascii += asciiEncoded(authority.substr(0, hostStart));
        // A host that is, or encodes, a name beyond ASCII is looked up by its IDNA form.
        const auto name = percentDecoded(host);
        if (name && isValidUtf8(*name) && std::any_of(name->begin(), name->end(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x80;
            })) {
            const auto converted = idnaHost(*name);
            if (!converted) return std::nullopt;
            ascii += *converted;
        } else {
            ascii += host;
        }
        rest = rest.substr(hostStart + host.size());
    }
    ascii += asciiEncoded(rest);
    const auto url = boost::urls::parse_uri(ascii);
    if (!url) return std::nullopt;
    return boost::urls::url(*url);
}

}  // namespace quintarrow
