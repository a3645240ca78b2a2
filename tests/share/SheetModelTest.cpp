/*
 * Exercises a SheetModel through its buttons, labels and spinner: key equivalents and clicks run
 * an action only while the button is enabled, and an observer hears of each change until it is
 * removed.
 */
#include <gtest/gtest.h>

#include "share/SheetModel.h"

namespace quintarrow {
namespace {

TEST(SheetModel, KeyEquivalentsPressOnlyEnabledButtons) {
    SheetModel sheet("Preparing", "Send", "Cancel");
    int sends = 0;
    int cancels = 0;
    sheet.sendButton.action = [&] { ++sends; };
    sheet.sendButton.keyEquivalent = "\r";
    sheet.cancelButton.action = [&] { ++cancels; };
    sheet.cancelButton.keyEquivalent = "\x1b";

    // While Send is disabled, "\r" is refused and sends stays 0, so the final count of 1 comes
    // from the second "\r" alone.
    sheet.sendButton.setEnabled(false);
    EXPECT_FALSE(sheet.performKeyEquivalent("\r"));
    EXPECT_TRUE(sheet.performKeyEquivalent("\x1b"));
    sheet.sendButton.setEnabled(true);
    EXPECT_TRUE(sheet.performKeyEquivalent("\r"));
    EXPECT_FALSE(sheet.performKeyEquivalent("x"));
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(cancels, 1);
}

TEST(SheetModel, TellsObserversOfEveryChange) {
    SheetModel sheet("Preparing", "Send", "Cancel");
    int changes = 0;
    // Five changes follow: two labels, one enabled state, the spinner's start and its stop. The
    // returned id is what removeObserver needs.
    const std::size_t observer = sheet.addObserver([&] { ++changes; });
    sheet.statusLabel.setStringValue("Ready");
    sheet.previewLabel.setStringValue("x");
    sheet.sendButton.setEnabled(false);
    sheet.spinner.startAnimation();
    sheet.spinner.stopAnimation();
    EXPECT_EQ(changes, 5);
    sheet.removeObserver(observer);
    sheet.statusLabel.setStringValue("Sending");
    EXPECT_EQ(changes, 5);
}

TEST(SheetModel, AnActionMayDisableItsOwnButton) {
    SheetModel sheet("s", "Send", "Cancel");
    // The action clears itself while still running, so performClick has to survive losing the
    // stored callable mid-call.
    sheet.sendButton.action = [&] {
        sheet.sendButton.setEnabled(false);
        sheet.sendButton.action = nullptr;
    };
    EXPECT_TRUE(sheet.sendButton.performClick());
    EXPECT_FALSE(sheet.sendButton.performClick());
}

}  // namespace
}  // namespace quintarrow
