#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/QuintarrowProtocolError.h"
#include "share/TextEncoding.h"

namespace quintarrow {
namespace {

struct DeclarationCase {
    const char* name;
    std::string html;
    std::optional<std::string> label;
};

class DeclaredHtmlCharset : public testing::TestWithParam<DeclarationCase> {};

TEST_P(DeclaredHtmlCharset, IsFoundAsBrowsersPrescan) {
    const auto found = declaredHtmlCharset(GetParam().html);
    ASSERT_EQ(found.has_value(), GetParam().label.has_value());
    if (!found) return;
    EXPECT_EQ(found->label, *GetParam().label);
    EXPECT_EQ(GetParam().html.substr(found->offset, found->length), found->label);
}

const std::string longComment = "<!--" + std::string(1100, 'x') + "-->";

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

void expectRefused(const std::string& html, const std::string& message) {
    try {
        sharedHtml(html);
        FAIL() << "accepted " << html;
    } catch (const QuintarrowProtocolError& error) {
        EXPECT_EQ(error.kind(), QuintarrowProtocolError::Kind::rejected);
        EXPECT_EQ(error.message(), message);
    }
}

TEST(SharedHtml, KeepsUtf8AndConvertsWhatDeclaresItsEncoding) {
    const std::string utf8 = "<meta charset=latin1><p>Grüße</p>";
    EXPECT_EQ(sharedHtml(utf8), utf8) << "valid UTF-8 is never converted";

    EXPECT_EQ(sharedHtml("<meta charset=\"ISO-8859-1\"><p>Gr\xFC\xDF"
                         "e \x80</p>"),
              "<meta charset=\"utf-8\"><p>Grüße €</p>")
        << "Latin-1 is read as windows-1252, as browsers read it";
    EXPECT_EQ(sharedHtml("<meta http-equiv=Content-Type content='text/html; charset=koi8-r'>"
                         "\xF0\xD2\xC9\xD7\xC5\xD4"),
              "<meta http-equiv=Content-Type content='text/html; charset=utf-8'>Привет");
    EXPECT_EQ(sharedHtml("<title>\\</title><meta charset=shift_jis><p>\x82\xA0"),
              "<title>\\</title><meta charset=utf-8><p>あ")
        << "an encoding that maps only '\\' and '~' elsewhere still reads the markup";
    EXPECT_EQ(sharedHtml(std::string("\xFF\xFE<\0p\0>\0\xE9\0", 10)), "<p>é");
    EXPECT_EQ(sharedHtml(std::string("\xFE\xFF\0<\0p\0>\0\xE9", 10)), "<p>é");
}

TEST(SharedHtml, RefusesWhatCannotBeMadeUtf8) {
    const std::string refusal =
        "The shared HTML is not valid UTF-8 and does not declare a character set it can be read "
        "in.";
    expectRefused(
        "<p>Gr\xFC\xDF"
        "e</p>",
        refusal);
    expectRefused("<meta charset=no-such-encoding><p>\xFC</p>", refusal);
    expectRefused("<meta charset=utf-8><p>\xFC</p>", refusal);
    expectRefused("<meta charset=utf-16><p>\xFC</p>", refusal);
    expectRefused("<meta charset=shift_jis><p>\x81</p>", refusal);
    // Encodings in which the declaration's own bytes are other characters.
    expectRefused("<meta charset=ibm037><p>\xC1</p>", refusal);
    expectRefused("ta<meta charset=ibm37\"> #ohante\xBFtr=", refusal);
    expectRefused("<meta charset=bocu-1><p>\xC1</p>", refusal);
}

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
