#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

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

}  // namespace
