#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/PtyChild.h"

namespace {

// The terminal sheet of the probe, in one state.
quintarrow::test::PtyChild probe(const char* state) {
    return quintarrow::test::PtyChild({QUINTARROW_TERMINAL_SHEET_PROBE, state});
}

TEST(TerminalSheetOnPty, ReturnSendsWhenReady) {
    auto child = probe("Ready");
    ASSERT_TRUE(child.waitFor("Ready to send"));
    child.type("\r");
    ASSERT_TRUE(child.waitFor("<<send>>"));
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(child.output().find("<<cancel>>"), std::string::npos);
    child.expectModesRestored();
}

TEST(TerminalSheetOnPty, EscapeCancels) {
    auto child = probe("Ready");
    ASSERT_TRUE(child.waitFor("Ready to send"));
    child.type("\x1b");
    ASSERT_TRUE(child.waitFor("<<cancel>>"));
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(child.output().find("<<send>>"), std::string::npos);
    child.expectModesRestored();
}

TEST(TerminalSheetOnPty, CtrlCInterruptsInEveryState) {
    for (const char* state : {"Preparing", "Ready", "Sending", "SendFailed", "Completed"}) {
        SCOPED_TRACE(state);
        auto child = probe(state);
        ASSERT_TRUE(child.waitFor("Cancel"));
        child.type("\x03");
        ASSERT_TRUE(child.waitFor("<<interrupt>>"));
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(child.output().find("<<cancel>>"), std::string::npos);
        child.expectModesRestored();
    }
}

TEST(TerminalSheetOnPty, ReturnDoesNothingWhileLoading) {
    auto child = probe("Preparing");
    ASSERT_TRUE(child.waitFor("Preparing shared item…"));
    child.type("\r");
    child.type("\x1b");
    // Keys are handled in order: had Return sent, its marker would come first.
    ASSERT_TRUE(child.waitFor("<<cancel>>"));
    child.wait();
    EXPECT_EQ(child.output().find("<<send>>"), std::string::npos);
    child.expectModesRestored();
}

TEST(TerminalSheetOnPty, TerminatingSignalRestoresTheTerminal) {
    for (const int number : {SIGTERM, SIGHUP}) {
        auto child = probe("Sending");
        ASSERT_TRUE(child.waitFor("Sending encrypted clipboard…"));
        child.signal(number);
        const int status = child.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << status;
        child.expectModesRestored();
    }
}

// The drawings written after `from`, each as the moves up that start it and its lines without
// their control sequences.
struct Drawing {
    int up = 0;
    std::vector<std::string> lines;
};

std::vector<Drawing> drawingsAfter(const std::string& output, std::size_t from) {
    static const std::regex up("\r\x1b\\[([0-9]+)A");
    static const std::regex control("\x1b\\[[0-9;?]*[A-Za-z]");
    std::vector<Drawing> drawings;
    const std::string rest = output.substr(from);
    auto begin = std::sregex_iterator(rest.begin(), rest.end(), up);
    for (auto match = begin; match != std::sregex_iterator(); ++match) {
        Drawing drawing{std::stoi((*match)[1]), {}};
        const std::size_t start = static_cast<std::size_t>(match->position() + match->length());
        auto next = std::next(match);
        const std::size_t end = next == std::sregex_iterator()
                                    ? rest.size()
                                    : static_cast<std::size_t>(next->position());
        const std::string text =
            std::regex_replace(rest.substr(start, end - start), control, std::string());
        std::size_t at = 0;
        for (std::size_t lineEnd; (lineEnd = text.find("\r\n", at)) != std::string::npos;
             at = lineEnd + 2) {
            drawing.lines.push_back(text.substr(at, lineEnd - at));
        }
        drawings.push_back(std::move(drawing));
    }
    return drawings;
}

// Characters on screen (all of the sheet's are one column wide here); the terminal turns each
// line feed into a carriage return and a line feed.
std::size_t columnsOf(const std::string& line) {
    std::size_t characters = 0;
    for (const char c : line) {
        characters += c != '\r' && (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return characters;
}

// The spinner turns by rewriting each line in place: no clear of the screen below, which a
// terminal that keeps cleared screens (tmux) would copy into its scrollback on every tick.
TEST(TerminalSheetOnPty, TheSpinnerTurnsInPlaceWithoutClearingTheScreen) {
    auto child = probe("Sending");
    ASSERT_TRUE(child.waitFor("Sending encrypted clipboard…", std::chrono::seconds(20), 6));
    EXPECT_EQ(child.output().find("\x1b[J"), std::string::npos);
    EXPECT_EQ(child.output().find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(child.output().find("\x1b[0J"), std::string::npos);
    const auto drawings = drawingsAfter(child.output(), 0);
    ASSERT_GE(drawings.size(), 5u);
    for (const Drawing& drawing : drawings) {
        // Spinner, status, preview, a blank line and the buttons: back up as many each time.
        EXPECT_EQ(drawing.up, 5);
        EXPECT_EQ(drawing.lines.size(), 5u);
    }
}

// A resize redraws at once, also while nothing else changes, over where the old drawing went
// when the terminal reflowed it; at any width no line is wider than the terminal, so that the
// ticks of a narrow one draw over the same rows.
TEST(TerminalSheetOnPty, ResizesRedrawInPlaceAndNarrowWidthsNeverWrap) {
    auto child = probe("Ready");
    ASSERT_TRUE(child.waitFor("Ready to send"));
    std::size_t mark = child.output().size();
    child.resize(40);
    ASSERT_TRUE(child.waitFor("Ready to send", std::chrono::seconds(20), 2));
    auto drawings = drawingsAfter(child.output(), mark);
    ASSERT_FALSE(drawings.empty());
    // Its 66-column row of buttons now takes two rows of the 40 columns.
    EXPECT_EQ(drawings.front().up, 6);
    for (const std::string& line : drawings.front().lines) EXPECT_LE(columnsOf(line), 39u);

    auto sending = probe("Sending");
    ASSERT_TRUE(sending.waitFor("Sending encrypted clipboard…"));
    for (const int columns : {9, 4}) {
        SCOPED_TRACE(columns);
        sending.resize(columns);
        mark = sending.output().size();
        // A few ticks at this width.
        ASSERT_TRUE(
            sending.waitFor("\r\x1b[", std::chrono::seconds(20), sending.count("\r\x1b[") + 4));
        drawings = drawingsAfter(sending.output(), mark);
        ASSERT_GE(drawings.size(), 4u);
        // The first redraw at this width also clears the rows the old drawing reflowed into;
        // every tick after it goes back up exactly the rows drawn, each line one row.
        for (std::size_t k = 2; k < drawings.size(); ++k) {
            EXPECT_EQ(drawings[k].up, static_cast<int>(drawings[k - 1].lines.size())) << k;
            for (const std::string& line : drawings[k].lines) {
                EXPECT_LE(columnsOf(line), static_cast<std::size_t>(columns - 1)) << line;
            }
        }
    }
    EXPECT_EQ(sending.output().find("\x1b[J"), std::string::npos);
    // Even when the old drawing reflows to more rows than the screen has, a redraw reaches no
    // further up than the top row, so it never scrolls.
    for (const Drawing& drawing : drawingsAfter(sending.output(), 0)) EXPECT_LE(drawing.up, 23);
}

}  // namespace
