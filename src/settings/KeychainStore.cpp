#include "settings/KeychainStore.h"

#include <array>
#include <cstdint>

#include "platform/AppIdentifiers.h"
#include "protocol/Utf8.h"

namespace quintarrow {
namespace {

namespace status = secure_item_status;

SecureItemQuery identifyingQuery(std::string_view key,
                                 const std::optional<std::string>& accessGroup) {
    return {SecureItemClass::genericPassword, std::string(AppIdentifier), std::string(key),
            accessGroup};
}

/// Decodes one UTF-8 sequence at `i`; nothing for a malformed, overlong or surrogate sequence
/// or a code point beyond U+10FFFF.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    i += length;
    return code;
}

/// White space and line breaks: the Unicode separators (Zs, Zl, Zp), the controls U+0009 to
/// U+000D, and U+0085.
bool isWhitespaceOrNewline(char32_t c) {
    static constexpr std::array<char32_t, 22> others = {
        0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
        0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x0009, 0x000A};
    if (c >= 0x0009 && c <= 0x000D) return true;
    for (char32_t other : others) {
        if (c == other) return true;
    }
    return false;
}

/// `text` without white space and line breaks at either end. `text` is valid UTF-8.
std::string_view trimmed(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = begin;
    bool inside = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t c = *decodeUtf8(text, i);
        if (isWhitespaceOrNewline(c)) continue;
        if (!inside) {
            begin = start;
            inside = true;
        }
        end = i;
    }
    return inside ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

std::optional<std::string> KeychainStore::secret(std::string_view key) const {
    if (const auto group = sharedAccessGroup()) {
        if (auto value = read(key, group)) return value;
    }
    auto value = read(key, std::nullopt);
    if (!value) return std::nullopt;
    // Copied so that the main application and later lookups find it in the shared group; the
    // item found elsewhere stays where it is.
    if (const auto group = sharedAccessGroup()) {
        try {
            write(*value, key, group);
        } catch (const std::exception&) {
            // The value is good all the same, and the next lookup tries the copy again.
        }
    }
    return value;
}

std::optional<std::string> KeychainStore::sharedAccessGroup() const {
    const auto value = m_bundle.object(accessGroupKey);
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view group = trimmed(value->get_string());
    const std::string ending = "." + std::string(AppIdentifier) + ".shared";
    if (group.empty() || group.find("$(") != std::string_view::npos || !group.ends_with(ending)) {
        return std::nullopt;
    }
    return std::string(group);
}

std::optional<std::string> KeychainStore::read(
    std::string_view key, const std::optional<std::string>& accessGroup) const {
    const SecureItemMatch match = m_store.copyMatching(identifyingQuery(key, accessGroup), true);
    if (match.status != status::success || !match.item) return std::nullopt;
    std::string text(match.item->value.begin(), match.item->value.end());
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

void KeychainStore::write(std::string_view value, std::string_view key,
                          const std::optional<std::string>& accessGroup) const {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(value.data()),
                                              value.size());
    const SecureItemQuery query = identifyingQuery(key, accessGroup);
    OSStatus result;
    if (m_store.copyMatching(query, false).status == status::success) {
        result = m_store.update(query, bytes);
    } else {
        // Whatever kept the existence test from succeeding, the add says whether the item can
        // be created; its status is the one reported.
        result = m_store.add(SecureItem{query, std::string(accessibleAfterFirstUnlock),
                                        std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    if (result != status::success) throw OSStatusError(result);
}

}  // namespace quintarrow
