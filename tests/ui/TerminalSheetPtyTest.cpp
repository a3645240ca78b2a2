#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

// The terminal sheet in a child process on a pseudo-terminal of its own, with the terminal
// in the usual line mode before it starts.
class PtyChild {
public:
    explicit PtyChild(const char* state) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (openpty(&m_master, &m_slave, nullptr, nullptr, &size) != 0)
            throw std::runtime_error("openpty");
        tcgetattr(m_slave, &m_before);
        m_pid = fork();
        if (m_pid == 0) {
            setsid();
            ioctl(m_slave, TIOCSCTTY, 0);
            dup2(m_slave, 0);
            dup2(m_slave, 1);
            dup2(m_slave, 2);
            close(m_master);
            close(m_slave);
            execl(QUINTARROW_TERMINAL_SHEET_PROBE, QUINTARROW_TERMINAL_SHEET_PROBE, state,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PtyChild() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_master);
        close(m_slave);
    }

    // Reads the child's output until it contains `text`; false if it never comes.
    bool waitFor(const std::string& text) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            readAvailable();
        }
        return true;
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Waits for the child to end (reading on, so that it never blocks on a full terminal).
    int wait() {
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) readAvailable();
        m_pid = -1;
        readAvailable();
        return status;
    }

    void signal(int number) { ASSERT_EQ(kill(m_pid, number), 0); }

    void expectModesRestored() const {
        termios after{};
        ASSERT_EQ(tcgetattr(m_slave, &after), 0);
        EXPECT_EQ(after.c_lflag, m_before.c_lflag);
        EXPECT_EQ(after.c_iflag, m_before.c_iflag);
        EXPECT_EQ(after.c_oflag, m_before.c_oflag);
        EXPECT_EQ(after.c_cc[VMIN], m_before.c_cc[VMIN]);
        EXPECT_EQ(after.c_cc[VTIME], m_before.c_cc[VTIME]);
        EXPECT_NE(after.c_lflag & ICANON, 0u);
        EXPECT_NE(after.c_lflag & ECHO, 0u);
        // The cursor is shown again after it was hidden.
        EXPECT_NE(m_output.rfind("\x1b[?25h"), std::string::npos);
        EXPECT_GT(m_output.rfind("\x1b[?25h"), m_output.find("\x1b[?25l"));
    }

    const std::string& output() const { return m_output; }

private:
    void readAvailable() {
        pollfd readable{m_master, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0) return;
        char buffer[512];
        const ssize_t n = read(m_master, buffer, sizeof buffer);
        if (n > 0) m_output.append(buffer, static_cast<std::size_t>(n));
    }

    int m_master = -1;
    int m_slave = -1;
    pid_t m_pid = -1;
    termios m_before{};
    std::string m_output;
};

TEST(TerminalSheetOnPty, ReturnSendsWhenReady) {
    PtyChild child("Ready");
    ASSERT_TRUE(child.waitFor("Ready to send"));
    child.type("\r");
    ASSERT_TRUE(child.waitFor("<<send>>"));
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(child.output().find("<<cancel>>"), std::string::npos);
    child.expectModesRestored();
}

TEST(TerminalSheetOnPty, EscapeAndCtrlCCancel) {
    for (const char* key : {"\x1b", "\x03"}) {
        PtyChild child("Ready");
        ASSERT_TRUE(child.waitFor("Ready to send"));
        child.type(key);
        ASSERT_TRUE(child.waitFor("<<cancel>>"));
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(child.output().find("<<send>>"), std::string::npos);
        child.expectModesRestored();
    }
}

TEST(TerminalSheetOnPty, ReturnDoesNothingWhileLoading) {
    PtyChild child("Preparing");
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
        PtyChild child("Sending");
        ASSERT_TRUE(child.waitFor("Sending encrypted clipboard…"));
        child.signal(number);
        const int status = child.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << status;
        child.expectModesRestored();
    }
}

}  // namespace
