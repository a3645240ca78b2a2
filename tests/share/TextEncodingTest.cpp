/*
 * Pins down how shared HTML and plain text become UTF-8. A parameterised suite checks which
 * charset label declaredHtmlCharset finds and the exact byte range it reports. The sharedHtml
 * tests then pass whole documents through and compare every resulting byte, the rewritten
 * declaration included, or expect a QuintarrowProtocolError with a fixed message. Expected texts
 * are written as UTF-8 literals, while input in other encodings is spelled in hex escapes or built
 * by utf16.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/QuintarrowProtocolError.h"
#include "share/TextEncoding.h"

namespace quintarrow {
namespace {

// An empty label means that no declaration may be found. The name becomes part of the test's name,
// so it must be unique and hold only letters, digits or underscores.
struct DeclarationCase {
    const char* name;
    std::string html;
    std::optional<std::string> label;
};

class DeclaredHtmlCharset : public testing::TestWithParam<DeclarationCase> {};

TEST_P(DeclaredHtmlCharset, IsFoundAsBrowsersPrescan) {
    const auto found = declaredHtmlCharset(GetParam().html);
    // ASSERT ends the test on a mismatch, so below it both optionals are set or both are empty,
    // and the early return keeps the dereferences valid.
    ASSERT_EQ(found.has_value(), GetParam().label.has_value());
    if (!found) return;
    EXPECT_EQ(found->label, *GetParam().label);
    // The range must cover the bare label in the original bytes, since a caller can replace it in
    // place. For `<meta charset=' windows-1252 ' />` that is offset 16 and length 12, without the
    // quotes or blanks.
    EXPECT_EQ(GetParam().html.substr(found->offset, found->length), found->label);
}

// 4 + 1100 + 3 = 1107 bytes, so whatever is appended starts beyond the first 1024.
const std::string longComment = "<!--" + std::string(1100, 'x') + "-->";

// Near misses sit beside the hits: content counts only together with http-equiv, in either order,
// and an unterminated comment hides the rest while an unterminated attribute still yields its
// label.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeclaredHtmlCharset,
    testing::Values(
        DeclarationCase{"MetaCharset", "<html><head><meta charset=\"ISO-8859-1\">", "ISO-8859-1"},
        DeclarationCase{"UnquotedAndUpperCase", "<META CHARSET=latin1>", "latin1"},
        DeclarationCase{"SingleQuotedWithBlanks", "<meta charset=' windows-1252 ' />",
                        "windows-1252"},
        DeclarationCase{"HttpEquiv",
                        "<meta http-equiv=\"Content-Type\" content=\"text/html; "
                        "charset=iso-8859-15\">",
                        "iso-8859-15"},
        DeclarationCase{"ContentBeforeHttpEquiv",
                        "<meta content='text/html;charset=\"koi8-r\"' http-equiv=content-type>",
                        "koi8-r"},
        DeclarationCase{"ContentWithoutHttpEquiv", "<meta content=\"text/html; charset=koi8-r\">",
                        std::nullopt},
        DeclarationCase{"InAComment", "<!-- <meta charset=latin1> --><p>", std::nullopt},
        DeclarationCase{"InAnAttributeOfAnotherTag",
                        "<a title='<meta charset=latin1>'>x</a><meta charset=utf-8>", "utf-8"},
        DeclarationCase{"MetaWithoutDeclarationThenOne",
                        "<meta name=viewport content=x><meta charset=latin2>", "latin2"},
        DeclarationCase{"BeyondTheFirst1024Bytes", longComment + "<meta charset=latin1>",
                        std::nullopt},
        DeclarationCase{"MetaPrefixOfAnotherTag", "<metadata charset=latin1>", std::nullopt},
        DeclarationCase{"UnterminatedComment", "<!-- <meta charset=latin1>", std::nullopt},
        DeclarationCase{"UnterminatedAttribute", "<meta charset=\"latin1", "latin1"},
        DeclarationCase{"EmptyCharset", "<meta charset=\"\">", std::nullopt},
        DeclarationCase{"Nothing", "", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// FAIL returns from the enclosing function, which therefore has to be void. An exception of
// another type is not caught here and fails the calling test.
void expectRefused(const std::string& html, const std::string& message) {
    try {
        sharedHtml(html);
        FAIL() << "accepted " << html;
    } catch (const QuintarrowProtocolError& error) {
        EXPECT_EQ(error.kind(), QuintarrowProtocolError::Kind::rejected);
        EXPECT_EQ(error.message(), message);
    }
}

// Splits each unit by shifting, so the result does not depend on the host's byte order: ü (0x00FC)
// gives FC 00 little-endian and 00 FC big-endian. No byte-order mark is added; callers prepend
// one.
std::string utf16(std::u16string_view text, bool bigEndian) {
    std::string bytes;
    for (const char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xff);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

struct HtmlCase {
    const char* what;
    std::string bytes;
    std::string utf8;
};

// Each encoding as browsers decide it; the result always declares UTF-8.
TEST(SharedHtml, IsDecodedAsBrowsersDecideAndDeclaresUtf8) {
    const std::u16string_view declaredUtf16 = u"<meta charset=\"UTF-16\"><p>Grüße 日本語 😀</p>";
    const std::string asUtf8 = "<meta charset=\"utf-8\"><p>Grüße 日本語 😀</p>";
    // Valid UTF-8 wins over a stale label, yet the ISO-2022-JP row is all seven-bit and so valid
    // UTF-8 too, which means validity alone cannot decide. The last row shows that a declaration
    // past the prescan is still rewritten.
    const std::vector<HtmlCase> cases = {
        {"UTF-8 without a declaration", "<p>Grüße</p>", "<p>Grüße</p>"},
        {"UTF-8 declared as such", "<meta charset=UTF8><p>Grüße</p>",
         "<meta charset=UTF8><p>Grüße</p>"},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF<p>Grüße</p>", "<p>Grüße</p>"},
        {"UTF-8 under a stale Latin-1 declaration", "<meta charset=\"iso-8859-1\"><p>Grüße</p>",
         "<meta charset=\"utf-8\"><p>Grüße</p>"},
        {"ASCII under a Latin-1 declaration", "<meta charset=latin1><p>Gruesse</p>",
         "<meta charset=utf-8><p>Gruesse</p>"},
        {"Latin-1, read as windows-1252",
         "<meta charset=\"ISO-8859-1\"><p>Gr\xFC\xDF"
         "e \x80</p>",
         "<meta charset=\"utf-8\"><p>Grüße €</p>"},
        {"windows-1252",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
         "<p>\x93quoted\x94 \x80 Gr\xFC\xDF"
         "e</p>",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
         "<p>“quoted” € Grüße</p>"},
        {"KOI8-R",
         "<meta http-equiv=Content-Type content='text/html; charset=koi8-r'>"
         "\xF0\xD2\xC9\xD7\xC5\xD4",
         "<meta http-equiv=Content-Type content='text/html; charset=utf-8'>Привет"},
        {"Shift_JIS", "<meta charset=shift_jis><p>\x93\xFA\x96\x7B\x8C\xEA</p>",
         "<meta charset=utf-8><p>日本語</p>"},
        {"Shift_JIS after a backslash", "<title>\\</title><meta charset=shift_jis><p>\x82\xA0",
         "<title>\\</title><meta charset=utf-8><p>あ"},
        {"ISO-2022-JP, seven-bit", "<meta charset=\"ISO-2022-JP\"><p>\x1B$BF|K\\8l\x1B(B</p>",
         "<meta charset=\"utf-8\"><p>日本語</p>"},
        {"UTF-16LE with a byte-order mark", "\xFF\xFE" + utf16(declaredUtf16, false), asUtf8},
        {"UTF-16BE with a byte-order mark", "\xFE\xFF" + utf16(declaredUtf16, true), asUtf8},
        {"UTF-16LE without a byte-order mark", utf16(declaredUtf16, false), asUtf8},
        {"UTF-16BE without a byte-order mark", utf16(declaredUtf16, true), asUtf8},
        {"UTF-8 with a declaration past the prescan", longComment + "<meta charset=latin1><p>Grüße",
         longComment + "<meta charset=utf-8><p>Grüße"},
    };
    for (const HtmlCase& row : cases) {
        // Names the row in a failure message; EXPECT lets the remaining rows run.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(sharedHtml(row.bytes), row.utf8);
    }
}

TEST(SharedHtml, RefusesWhatCannotBeMadeUtf8) {
    const std::string refusal =
        "The shared HTML is not valid UTF-8 and does not declare a character set it can be read "
        "in.";
    // The literal is split because the hex escape would otherwise swallow the following "e" as
    // another digit.
    expectRefused(
        "<p>Gr\xFC\xDF"
        "e</p>",
        refusal);
    expectRefused("<meta charset=no-such-encoding><p>\xFC</p>", refusal);
    expectRefused("<meta charset=utf-8><p>\xFC</p>", refusal);
    // The label is readable as single bytes, so the document cannot really be UTF-16.
    expectRefused("<meta charset=utf-16><p>\xFC</p>", refusal);
    // 0x81 opens a two-byte character, and the "<" after it (0x3C) cannot complete one.
    expectRefused("<meta charset=shift_jis><p>\x81</p>", refusal);
    // Encodings in which the declaration's own bytes are other characters.
    expectRefused("<meta charset=ibm037><p>\xC1</p>", refusal);
    expectRefused("ta<meta charset=ibm37\"> #ohante\xBFtr=", refusal);
    expectRefused("<meta charset=bocu-1><p>\xC1</p>", refusal);
    // Past the prescan a declaration no longer decides.
    expectRefused(longComment + "<meta charset=latin1><p>\xFC</p>", refusal);
    // UTF-16 with a surrogate that has no partner, with and without a byte-order mark.
    expectRefused(
        "\xFF\xFE" + utf16(u"<p>", false) + std::string("\x00\xD8", 2) + utf16(u"</p>", false),
        refusal);
    // Bytes 00 D8 form the little-endian unit 0xD800, a high surrogate, and "<" is no low one. The
    // explicit length 2 keeps the leading zero byte, at which a plain C string would end.
    expectRefused(utf16(u"<p>", false) + std::string("\x00\xD8", 2) + utf16(u"</p>", false),
                  refusal);
    // The mark settles the encoding as UTF-8, so the stray 0xFC leads to refusal.
    expectRefused("\xEF\xBB\xBF<p>\xFC</p>", refusal);
}

// Plain text has no declaration to fall back on: valid UTF-8, the empty string included, comes
// back unchanged, and other bytes throw.
TEST(SharedText, PassesUtf8AndRefusesTheRest) {
    EXPECT_EQ(sharedText("Grüße"), "Grüße");
    EXPECT_EQ(sharedText(""), "");
    try {
        sharedText(
            "Gr\xFC\xDF"
            "e");
        FAIL();
    } catch (const QuintarrowProtocolError& error) {
        EXPECT_EQ(error.message(), "The shared text is not valid UTF-8.");
    }
}

}  // namespace
}  // namespace quintarrow
