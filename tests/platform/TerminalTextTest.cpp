/*
 * Checks two ways of making text fit to print on a terminal. neutralisedForTerminal replaces or
 * drops control characters and invalid bytes, while jsonForTerminal rewrites some controls as JSON
 * escapes, so a parser still reads the same value.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/TerminalText.h"

namespace quintarrow {
namespace {

// U+FFFD in UTF-8. Being a plain pointer, it must be joined to a std::string; two pointers cannot
// be added.
constexpr const char* replacement = "\xEF\xBF\xBD";

// The name becomes part of the test's name, so it has to be alphanumeric. The texts are
// std::string because one contains a zero byte.
struct NeutralisedCase {
    const char* name;
    std::string text;
    std::string shown;
};

class NeutralisedForTerminal : public testing::TestWithParam<NeutralisedCase> {};

TEST_P(NeutralisedForTerminal, ShowsTextAndNeverASequence) {
    EXPECT_EQ(neutralisedForTerminal(GetParam().text), GetParam().shown);
}

// Only the control itself is replaced: ESC becomes one mark and "[31m" stays as ordinary text. C2
// 9B is one character and gives one mark, whereas the invalid pair FF C3 gives two.
INSTANTIATE_TEST_SUITE_P(
    Cases, NeutralisedForTerminal,
    testing::Values(
        NeutralisedCase{"PlainText", "Grüße – 日本 😀", "Grüße – 日本 😀"},
        NeutralisedCase{"LineFeedStays", "one\ntwo", "one\ntwo"},
        NeutralisedCase{"CarriageReturnBeforeLineFeedGoes", "one\r\ntwo", "one\ntwo"},
        NeutralisedCase{"LoneCarriageReturn", "over\rwrite",
                        std::string("over") + replacement + "write"},
        NeutralisedCase{"TabBecomesSpace", "a\tb", "a b"},
        NeutralisedCase{
            "EscapeSequence", "\x1b[31mred\x1b]0;title\x07",
            std::string(replacement) + "[31mred" + replacement + "]0;title" + replacement},
        NeutralisedCase{"Delete", "a\x7f", std::string("a") + replacement},
        NeutralisedCase{"C1ControlSequenceIntroducer",
                        "a\xC2\x9B"
                        "31m",
                        std::string("a") + replacement + "31m"},
        NeutralisedCase{"NoBreakSpaceIsPrintable",
                        "a\xC2\xA0"
                        "b",
                        "a\xC2\xA0"
                        "b"},
        NeutralisedCase{"InvalidBytesEachReplaced", "a\xFF\xC3",
                        std::string("a") + replacement + replacement},
        NeutralisedCase{"OverlongSlash", "\xC0\xAF", std::string(replacement) + replacement},
        NeutralisedCase{"Nul", std::string("a\0b", 3), std::string("a") + replacement + "b"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JsonForTerminal, EscapesDeleteAndC1ControlsOnly) {
    EXPECT_EQ(jsonForTerminal("{\"a\":\"x\x7fy\xC2\x9B\xC2\xA0\\u001b\"}"),
              "{\"a\":\"x\\u007fy\\u009b\xC2\xA0\\u001b\"}");
    EXPECT_EQ(jsonForTerminal("{\"a\":\"Grüße\"}"), "{\"a\":\"Grüße\"}");
}

}  // namespace
}  // namespace quintarrow
