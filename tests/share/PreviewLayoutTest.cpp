#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "share/PreviewLayout.h"
#include "share/SheetModel.h"

namespace quintarrow {
namespace {

using Lines = std::vector<std::u32string>;

// One unit a character; lines break after every `width` characters; the ellipsis takes one.
// Counts what the layout asks of it.
class CharacterMeasure : public PreviewMeasure {
public:
    double widthOf(std::u32string_view line) const override {
        ++measured;
        return static_cast<double>(line.size());
    }
    void wrap(std::u32string_view paragraph, int width, Lines& lines,
              std::size_t stopAt) const override {
        ++wrapped;
        const auto step = static_cast<std::size_t>(width);
        std::size_t at = 0;
        do {
            lines.emplace_back(paragraph.substr(at, step));
            at += step;
        } while (at < paragraph.size() && lines.size() < stopAt);
    }
    std::u32string ellipsized(std::u32string_view line, int width) const override {
        return std::u32string(line.substr(0, static_cast<std::size_t>(width - 1))) + U"…";
    }
    std::u32string clipped(std::u32string line, int width) const override {
        return line.substr(0, static_cast<std::size_t>(width));
    }

    mutable int measured = 0;
    mutable int wrapped = 0;
};

PreviewLayout fourLines(bool continues = false) {
    return {.maximumLines = 4, .wraps = true, .truncatesTail = true, .continues = continues};
}

TEST(SheetPreviewLayout, AnEmptyTextHasNoLines) {
    EXPECT_TRUE(layOutPreview(U"", 10, fourLines(), CharacterMeasure()).empty());
    EXPECT_EQ(layOutPreview(U"\n", 10, fourLines(), CharacterMeasure()), (Lines{U"", U""}));
}

TEST(SheetPreviewLayout, FitsFourLinesAndEndsTheFourthInAnEllipsisWhenThereIsMore) {
    const CharacterMeasure measure;
    EXPECT_EQ(layOutPreview(U"abcdefgh\nij", 4, fourLines(), measure),
              (Lines{U"abcd", U"efgh", U"ij"}));
    EXPECT_EQ(layOutPreview(U"abcdefghijklmnop", 4, fourLines(), measure),
              (Lines{U"abcd", U"efgh", U"ijkl", U"mnop"}));
    EXPECT_EQ(layOutPreview(U"abcdefghijklmnopq", 4, fourLines(), measure),
              (Lines{U"abcd", U"efgh", U"ijkl", U"mno…"}));
    EXPECT_EQ(layOutPreview(U"a\nb\nc\nd\ne", 4, fourLines(), measure),
              (Lines{U"a", U"b", U"c", U"d…"}));
    // A text that continues beyond what is given is cut too, even where it fits.
    EXPECT_EQ(layOutPreview(U"ab", 4, fourLines(true), measure), (Lines{U"ab…"}));
}

TEST(SheetPreviewLayout, LinesTooWideAreEllipsizedOrClippedAsTheLabelAsks) {
    const CharacterMeasure measure;
    PreviewLayout layout{.maximumLines = 2, .wraps = false, .truncatesTail = true};
    EXPECT_EQ(layOutPreview(U"abcdef\nxy\nz", 4, layout, measure), (Lines{U"abc…", U"xy…"}));
    layout.truncatesTail = false;
    EXPECT_EQ(layOutPreview(U"abcdef\nxy\nz", 4, layout, measure), (Lines{U"abcd", U"xy"}));
    layout.maximumLines = 0;
    EXPECT_EQ(layOutPreview(U"abcdef\nxy\nz", 4, layout, measure), (Lines{U"abcd", U"xy", U"z"}));
}

TEST(SheetPreviewLayout, LooksAtNoMoreThanOneLinePastTheLimit) {
    std::u32string text;
    for (int i = 0; i < 10'000; ++i) text += U"paragraph\n";
    const CharacterMeasure measure;
    const Lines lines = layOutPreview(text, 100, fourLines(), measure);
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), U"paragraph…");
    EXPECT_EQ(measure.wrapped, 5);
    EXPECT_EQ(measure.measured, 4);
}

TEST(SheetPreviewLayout, FollowsTheSheetModelsLabel) {
    SheetModel model("status", "Send", "Cancel");
    model.previewLabel.maximumNumberOfLines = 4;
    model.previewLabel.lineBreakMode = SheetLineBreak::truncatingTail;
    const PreviewLayout layout = PreviewLayout::of(model.previewLabel, true);
    EXPECT_EQ(layout.maximumLines, 4);
    EXPECT_EQ(layout.wraps, model.previewLabel.wraps);
    EXPECT_TRUE(layout.truncatesTail);
    EXPECT_TRUE(layout.continues);
}

TEST(SheetPreviewLayout, LooksAtOneLineMoreThanTheLimitOfBytes) {
    EXPECT_EQ(previewBytes(4, 100), 500u);
    EXPECT_EQ(previewBytes(0, 100), std::numeric_limits<std::size_t>::max());
}

// Where no width is known: the first four lines, at most four lines' worth of characters.
TEST(PreviewExcerpt, KeepsWhatFourLinesShowAndSaysWhenItCuts) {
    const std::string huge(25 * 1024 * 1024, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"one line", "one line"},
        {"1\n2\n3\n4", "1\n2\n3\n4"},
        {"1\n2\n3\n4\n", "1\n2\n3\n4\u2026"},
        {"1\n2\n3\n4\n5\n6", "1\n2\n3\n4\u2026"},
        {std::string(40, 'a'), std::string(40, 'a')},
        {std::string(41, 'a'), std::string(40, 'a') + "\u2026"},
        {std::string(38, 'a') + "ßß", std::string(38, 'a') + "ßß"},
        {std::string(39, 'a') + "日本", std::string(39, 'a') + "日\u2026"},
        {huge, std::string(40, 'x') + "\u2026"},
    };
    for (const auto& [text, excerpt] : cases) {
        EXPECT_EQ(previewExcerpt(text, 4, 10), excerpt) << text.substr(0, 50);
    }
}

}  // namespace
}  // namespace quintarrow
