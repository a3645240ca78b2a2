/*
 * Checks the terminal sheet without a terminal: the lines of its frames, its reaction to typed
 * bytes, and its output when writing to a pipe. Frame tests call TerminalSheet::frame() with a
 * model and a width and mostly compare the lines after visible() has removed the colours. Input
 * tests pass bytes straight to handleInput() and count the presses. Only the pipe test starts a
 * sheet and runs the io_context.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/SheetStates.h"
#include "ui/terminal/TerminalSheet.h"

namespace quintarrow {
namespace {

using test::ControllerLikeSheet;
using test::SheetState;

// A line as the terminal shows it, without its colours.
std::string visible(const std::string& line) {
    // Removes only colour sequences, those ending in "m". Other control sequences stay in the line
    // and make a comparison fail.
    return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
}

// The last argument of frame() stays 0, so a turning spinner is drawn as the same "⠋" every time.
std::vector<std::string> visibleFrame(const SheetModel& model, int columns = 80) {
    std::vector<std::string> lines;
    for (const std::string& line : TerminalSheet::frame(model, columns, 0)) {
        lines.push_back(visible(line));
    }
    return lines;
}

// Columns a UTF-8 line takes, for the texts of these tests (no wide characters).
std::size_t columnsOf(const std::string& line) {
    std::size_t columns = 0;
    // Skips UTF-8 continuation bytes, whose top bits are 10, so each character counts once: "…" is
    // E2 80 A6, and only E2 is counted.
    for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

TEST(TerminalSheetFrame, DrawsTheFiveControlsInOrder) {
    ControllerLikeSheet sheet;
    sheet.show(SheetState::ready, "https://example.com/a");
    // The `ready` state does not turn the spinner, so it is started by hand to have something on
    // its line.
    sheet.model.spinner.startAnimation();
    const auto lines = visibleFrame(sheet.model);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "  ⠋");
    EXPECT_EQ(lines[1], "  Ready to send");
    EXPECT_EQ(lines[2], "  https://example.com/a");
    EXPECT_EQ(lines[3], "");
    EXPECT_NE(lines[4].find("Cancel"), std::string::npos);
    EXPECT_LT(lines[4].find("Cancel"), lines[4].find("Send with Quintarrow"));

    sheet.model.spinner.stopAnimation();
    // A stopped spinner leaves an empty line instead of none, so the lines below it do not move.
    EXPECT_EQ(visibleFrame(sheet.model)[0], "");
}

TEST(TerminalSheetFrame, UploadProgressTakesTheSpinnersLineWhileWritten) {
    ControllerLikeSheet sheet;
    sheet.show(SheetState::sending, "item");
    struct Case {
        UploadProgress progress;
        int columns;
        std::string line;
    };
    // The part written is rounded down, so an unfinished upload does not look complete: 999 of
    // 1000 fills 23 of the 24 cells and shows 99% and 0.9 KiB. In 24 columns the bar has 14 cells,
    // and a quarter of them, 3.5, fills 3.
    const Case cases[] = {
        {{8 * 1024 * 1024, 32 * 1024 * 1024},
         80,
         "  ██████░░░░░░░░░░░░░░░░░░   25%  8.0 of 32.0 MiB"},
        {{0, 3 * 1024 * 1024}, 80, "  ░░░░░░░░░░░░░░░░░░░░░░░░    0%  0.0 of 3.0 MiB"},
        {{999, 1000}, 80, "  ███████████████████████░   99%  0.9 of 1.0 KiB"},
        // Narrow terminals keep the bar and the share, and drop what does not fit.
        {{8 * 1024 * 1024, 32 * 1024 * 1024}, 24, "  ███░░░░░░░░░░░   25%"},
        {{8 * 1024 * 1024, 32 * 1024 * 1024}, 4, "  ░░   25%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Removes the progress of the previous case, so that `spinning` is a frame without any to
        // compare the lower lines with.
        sheet.model.uploadProgress.clear();
        const auto spinning = visibleFrame(sheet.model, c.columns);
        sheet.model.uploadProgress.setValue(c.progress);
        const auto lines = visibleFrame(sheet.model, c.columns);
        EXPECT_EQ(lines[0], c.line);
        // At 4 columns the line keeps two cells and the share and is 10 columns wide, hence the
        // floor of 12 in the limit.
        EXPECT_LE(columnsOf(lines[0]), static_cast<std::size_t>(std::max(c.columns, 12)));
        // Below it, the sheet is as before.
        EXPECT_EQ(std::vector(lines.begin() + 1, lines.end()),
                  std::vector(spinning.begin() + 1, spinning.end()));
    }
    sheet.model.uploadProgress.clear();
    EXPECT_EQ(visibleFrame(sheet.model)[0], "  ⠋");
}

TEST(TerminalSheetFrame, ButtonsAreEquallyWideWhateverTheirTitles) {
    SheetModel model("s", "A send title far longer than the other one", "C");
    for (const int columns : {80, 40, 200}) {
        const std::string row = visibleFrame(model, columns).back();
        // Finds the end of Cancel, the gap of two spaces and the start of Send.
        const auto middle = row.find("]  [");
        ASSERT_NE(middle, std::string::npos) << row;
        // Starts after the indent of two and takes the closing bracket along. With `middle` at 30
        // this is bytes 2 to 30, and Send starts at 33 with its opening bracket.
        const std::string cancel = row.substr(2, middle + 1 - 2);
        const std::string send = row.substr(middle + 3);
        EXPECT_EQ(columnsOf(cancel), columnsOf(send)) << row;
        EXPECT_LE(columnsOf(row), static_cast<std::size_t>(columns)) << row;
    }
}

TEST(TerminalSheetFrame, LongPreviewIsCutOnItsFourthLineAndStatusKeepsTwo) {
    ControllerLikeSheet sheet;
    std::string text;
    for (int i = 0; i < 80; ++i) text += "word" + std::to_string(i) + " ";
    sheet.show(SheetState::ready, text);
    sheet.model.statusLabel.setStringValue("first\nsecond\nthird");
    const auto lines = visibleFrame(sheet.model, 60);
    // The spinner, two lines of status, four of preview, then the blank line and the buttons.
    ASSERT_EQ(lines.size(), 1u + 2u + 4u + 2u);
    EXPECT_EQ(lines[1], "  first");
    EXPECT_EQ(lines[2], "  second");
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(lines[i].find("…"), std::string::npos);
    // The ellipsis takes three bytes in UTF-8, so the last three bytes are compared.
    EXPECT_EQ(lines[6].substr(lines[6].size() - 3), "…");
    for (const std::string& line : lines) EXPECT_LE(columnsOf(line), 60u) << line;
}

TEST(TerminalSheetFrame, AnUnbrokenWordFillsFourLinesAndIsCutOnlyWhenLonger) {
    // At 80 columns the preview is 64 wide.
    struct Case {
        std::size_t length;
        bool cut;
    };
    // 256 characters fill the four lines exactly and stay whole. One more forces a cut, and the
    // last line then holds 63 characters and the ellipsis, still 64 columns.
    for (const Case c : {Case{4 * 64, false}, Case{4 * 64 + 1, true}, Case{100'000, true},
                         Case{25 * 1024 * 1024, true}}) {
        SCOPED_TRACE(c.length);
        ControllerLikeSheet sheet;
        sheet.show(SheetState::ready, std::string(c.length, 'x'));
        const auto lines = visibleFrame(sheet.model);
        ASSERT_EQ(lines.size(), 1u + 1u + 4u + 2u);
        for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(lines[i], "  " + std::string(64, 'x'));
        EXPECT_EQ(lines[5],
                  c.cut ? "  " + std::string(63, 'x') + "…" : "  " + std::string(64, 'x'));
    }
}

TEST(TerminalSheetFrame, WordsAfterLongSpacesAndWideCharactersWrapAsBefore) {
    ControllerLikeSheet sheet;
    // Wide characters take two columns; runs of spaces collapse at the breaks.
    const std::string wide = "漢字";
    std::string text;
    for (int i = 0; i < 100; ++i) text += wide + "       ";
    sheet.show(SheetState::ready, text);
    const auto lines = visibleFrame(sheet.model, 40);
    ASSERT_EQ(lines.size(), 1u + 1u + 4u + 2u);
    // Seven words of 4 columns and six single spaces take 34 columns. An eighth would need 39,
    // more than the 38 that 40 columns leave after the indent.
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(lines[i], "  漢字 漢字 漢字 漢字 漢字 漢字 漢字") << i;
    }
    EXPECT_EQ(lines[5], "  漢字 漢字 漢字 漢字 漢字 漢字 漢字…");
}

TEST(TerminalSheetFrame, SharedTextCannotControlTheTerminal) {
    ControllerLikeSheet sheet;
    // Holds an escape sequence that sets the title, the two-byte character U+009B, which starts a
    // sequence without ESC, and two bytes that are not valid UTF-8. The literal is split because
    // "31" directly after \x9b would be read as part of the hex escape.
    sheet.show(SheetState::ready,
               "a\x1b]0;title\x07 b\xc2\x9b"
               "31m c\xff\x9b");
    const auto raw = TerminalSheet::frame(sheet.model, 80, 0);
    const std::string preview = raw[2];
    EXPECT_EQ(preview.find("\x07"), std::string::npos);
    EXPECT_EQ(preview.find("\x1b]"), std::string::npos);
    EXPECT_EQ(preview.find("\xc2\x9b"), std::string::npos);
    // Each control character or invalid byte becomes one replacement mark; C2 9B is one character
    // and gives one. The harmless rest of each sequence stays as text.
    EXPECT_EQ(visible(preview), "  a�]0;title� b�31m c��");
}

TEST(TerminalSheetInput, KeysPressOnlyEnabledButtonsAndCtrlCAlwaysInterrupts) {
    struct Case {
        SheetState state;
        std::string keys;
        int sends;
        int cancels;
        int interrupts;
    };
    // An ESC that begins a key sequence is swallowed together with it, while one followed by
    // another control byte, or by nothing, is the Escape key. So "\x1b\x1b" cancels twice and
    // "\x1b[A" does nothing.
    const Case cases[] = {
        {SheetState::preparing, "\r", 0, 0, 0},
        {SheetState::preparing, "\x1b", 0, 1, 0},
        {SheetState::preparing, "\x03", 0, 0, 1},
        {SheetState::ready, "\r", 1, 0, 0},
        {SheetState::ready, "\n", 1, 0, 0},
        {SheetState::ready, "\x03", 0, 0, 1},
        {SheetState::ready, "\x1b[A\x1b[15~\x1bOP\x1bx", 0, 0, 0},  // arrows, F-keys, Alt-x
        {SheetState::ready, "\x1b\x1b", 0, 2, 0},
        {SheetState::ready, "\x1b\x03", 0, 1, 1},  // Escape, then Ctrl-C in the same read
        {SheetState::sending, "\r\x1b", 0, 0, 0},
        {SheetState::sending, "\x03", 0, 0, 1},
        {SheetState::sendFailed, "x\r", 1, 0, 0},
        {SheetState::loadFailed, "\r\x03", 0, 0, 1},
        {SheetState::completed, "\x03\x03", 0, 0, 2},
    };
    boost::asio::io_context io;
    for (const Case& c : cases) {
        // A new sheet for each case starts the counts at zero.
        ControllerLikeSheet sheet;
        sheet.show(c.state, "item");
        TerminalSheet terminal(sheet.model, io.get_executor());
        int interrupts = 0;
        terminal.setInterruptHandler([&] { ++interrupts; });
        terminal.handleInput(c.keys);
        EXPECT_EQ(sheet.presses.sends, c.sends) << test::sheetStateName(c.state);
        EXPECT_EQ(sheet.presses.cancels, c.cancels) << test::sheetStateName(c.state);
        EXPECT_EQ(interrupts, c.interrupts) << test::sheetStateName(c.state);
    }
}

TEST(TerminalSheetPlain, WritesStatusAndPreviewLinesAsTheyChange) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    boost::asio::io_context io;
    ControllerLikeSheet sheet;
    {
        // A pipe is no terminal, so the sheet writes plain lines instead of drawing. The block
        // destroys it before the descriptor it writes to is closed.
        TerminalSheet terminal(sheet.model, io.get_executor(), pipeFds[1]);
        EXPECT_FALSE(terminal.isInteractive());
        terminal.start();
        sheet.show(SheetState::ready, "first line\nsecond\x1b[2J");
        // The preview is the same as before, so only the new status is expected in the output.
        sheet.show(SheetState::sending, "first line\nsecond\x1b[2J");
        sheet.model.spinner.stopAnimation();  // Not text: writes nothing.
        io.run();
    }
    // read() reports the end only once the write end is closed; otherwise the loop below would
    // wait forever. Nothing is read until the sheet is gone, so its output has to fit the pipe's
    // buffer.
    close(pipeFds[1]);
    std::string written;
    char buffer[256];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
        written.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    EXPECT_EQ(written,
              "Preparing shared item…\n"
              "Ready to send\n"
              "  first line\n"
              "  second�[2J\n"
              "Sending encrypted clipboard…\n");
}

}  // namespace
}  // namespace quintarrow
