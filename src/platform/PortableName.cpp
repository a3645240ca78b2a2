/*
 * Rewrites a file name in a fixed sequence of steps on ICU's UTF-16 strings and returns UTF-8. The
 * order matters: the path is split while its slashes are still there, characters are replaced
 * before the ends are trimmed, and the device-name test sees the trimmed name. The byte limit
 * comes last because the fallback and the prefix change the length. ICU failures do not reach the
 * caller: a step is skipped or the fallback name is used.
 */
#include "platform/PortableName.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

namespace quintarrow {
namespace {

constexpr std::string_view kFallbackName = "shared-file";
constexpr std::size_t kMaxBytes = 200;

// The slash is absent because lastPathPart has already removed it. Format characters include
// invisible ones such as the zero-width joiner, so joined emoji come out with underscores between
// their parts.
bool isDisallowed(UChar32 c) {
    switch (c) {
        case U'<':
        case U'>':
        case U':':
        case U'"':
        case U'|':
        case U'?':
        case U'*':
        case U'\\':
            return true;
        default: {
            const auto category = static_cast<UCharCategory>(u_charType(c));
            return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
        }
    }
}

icu::UnicodeString normalized(const icu::UnicodeString& name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return name;
    icu::UnicodeString result = nfc->normalize(name, status);
    return U_SUCCESS(status) ? result : name;
}

// Trailing slashes are skipped first, so "a/b//" gives "b" instead of an empty part; a name made
// of slashes alone gives an empty string.
icu::UnicodeString lastPathPart(const icu::UnicodeString& name) {
    int32_t end = name.length();
    while (end > 0 && name.charAt(end - 1) == u'/') --end;
    const int32_t slash = name.lastIndexOf(u'/', 0, end);
    const int32_t start = slash < 0 ? 0 : slash + 1;
    return icu::UnicodeString(name, start, end - start);
}

icu::UnicodeString replaceDisallowed(const icu::UnicodeString& name) {
    icu::UnicodeString result;
    for (int32_t i = 0; i < name.length();) {
        const UChar32 c = name.char32At(i);
        result.append(isDisallowed(c) ? UChar32{U'_'} : c);
        // Steps by whole code points, since a character outside the basic plane takes two UTF-16
        // units.
        i += U16_LENGTH(c);
    }
    return result;
}

icu::UnicodeString trimmed(const icu::UnicodeString& name) {
    const auto trims = [](char16_t c) { return c == u'.' || c == u' '; };
    int32_t start = 0;
    int32_t end = name.length();
    while (start < end && trims(name.charAt(start))) ++start;
    while (end > start && trims(name.charAt(end - 1))) --end;
    return icu::UnicodeString(name, start, end - start);
}

bool isReservedDeviceName(const icu::UnicodeString& name) {
    UErrorCode status = U_ZERO_ERROR;
    // Compiled once, on the first call, and shared by later ones. It matches "con" and "CON.txt"
    // but not "console" or "com0".
    static const std::unique_ptr<icu::RegexPattern> pattern([] {
        UErrorCode compileStatus = U_ZERO_ERROR;
        UParseError parseError;
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            u"^(con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\\..*)?$",
            UREGEX_CASE_INSENSITIVE | UREGEX_DOTALL, parseError, compileStatus));
        return U_SUCCESS(compileStatus) ? compiled.release() : nullptr;
    }());
    if (!pattern) return false;  // without the pattern the name goes on unchanged
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(name, status));
    return U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
}

// Stops at the first character that does not fit: of 67 three-byte characters, 66 are kept (198
// bytes), because one more would make 201. The result is empty when the break iterator cannot be
// made or when the first character alone exceeds the limit.
std::string cutToByteLimit(const icu::UnicodeString& name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string result;
    if (U_FAILURE(status)) return result;
    characters->setText(name);
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE;
         start = end, end = characters->next()) {
        std::string character;
        icu::UnicodeString(name, start, end - start).toUTF8String(character);
        if (result.size() + character.size() > kMaxBytes) break;
        result += character;
    }
    return result;
}

}  // namespace

std::string portableName(std::string_view name) {
    icu::UnicodeString current = normalized(icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))));
    current = lastPathPart(current);
    if (current.isEmpty()) current = icu::UnicodeString::fromUTF8(kFallbackName.data());
    current = trimmed(replaceDisallowed(current));
    // A second check is needed because trimming can use up the name, as it does with "..".
    if (current.isEmpty()) current = icu::UnicodeString::fromUTF8(kFallbackName.data());
    if (isReservedDeviceName(current)) current.insert(0, u'_');
    std::string result = cutToByteLimit(current);
    if (result.empty()) return std::string(kFallbackName);
    // A cut can leave a bare device name ("con" and one long character); a name cut after a
    // full stop or a space keeps it, as receivers expect. The prefix may push it over again.
    const auto kept = icu::UnicodeString::fromUTF8(
        icu::StringPiece(result.data(), static_cast<int32_t>(result.size())));
    // An uncut name was already tested above, so only a shortened one is looked at again.
    if (kept != current && isReservedDeviceName(kept)) result = cutToByteLimit(u"_" + kept);
    return result;
}

}  // namespace quintarrow
