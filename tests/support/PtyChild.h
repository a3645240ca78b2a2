#pragma once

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
#include <vector>

namespace quintarrow::test {

/// A program in a child process on a pseudo-terminal of its own (standard input, output and
/// error, and its controlling terminal), 80 × 24, in the usual line mode when it starts.
class PtyChild {
public:
    explicit PtyChild(std::vector<std::string> command) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (openpty(&m_master, &m_slave, nullptr, nullptr, &size) != 0)
            throw std::runtime_error("openpty");
        tcgetattr(m_slave, &m_before);
        std::vector<char*> argv;
        for (std::string& argument : command) argv.push_back(argument.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            setsid();
            ioctl(m_slave, TIOCSCTTY, 0);
            dup2(m_slave, 0);
            dup2(m_slave, 1);
            dup2(m_slave, 2);
            close(m_master);
            close(m_slave);
            execv(argv[0], argv.data());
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
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    /// Reads the child's output until it contains `text` (`times` times); false if it does not
    /// come within `limit`.
    bool waitFor(const std::string& text,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(20),
                 std::size_t times = 1) {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        while (count(text) < times) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            readAvailable();
        }
        return true;
    }

    /// How often `text` occurs in the output read so far.
    std::size_t count(const std::string& text) const {
        std::size_t found = 0;
        for (std::size_t at = m_output.find(text); at != std::string::npos;
             at = m_output.find(text, at + text.size())) {
            ++found;
        }
        return found;
    }

    /// Makes the terminal `columns` wide (24 rows), as a resized window does: the child's
    /// process group gets SIGWINCH.
    void resize(int columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        ASSERT_EQ(ioctl(m_master, TIOCSWINSZ, &size), 0);
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    /// Waits for the child to end (reading on, so that it never blocks on a full terminal) and
    /// returns its wait status; -1 when it has not ended within `limit` (it is then killed).
    int wait(std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > giveUp) return -1;
            readAvailable();
        }
        m_pid = -1;
        readAvailable();
        return status;
    }

    void signal(int number) { ASSERT_EQ(kill(m_pid, number), 0); }

    /// The terminal's modes are those from before the child started, and the cursor that the
    /// child hid is shown again.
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
        EXPECT_NE(m_output.rfind("\x1b[?25h"), std::string::npos);
        EXPECT_GT(m_output.rfind("\x1b[?25h"), m_output.find("\x1b[?25l"));
    }

    const std::string& output() const { return m_output; }

private:
    void readAvailable() {
        pollfd readable{m_master, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0) return;
        char buffer[4096];
        const ssize_t n = read(m_master, buffer, sizeof buffer);
        if (n > 0) m_output.append(buffer, static_cast<std::size_t>(n));
    }

    int m_master = -1;
    int m_slave = -1;
    pid_t m_pid = -1;
    termios m_before{};
    std::string m_output;
};

}  // namespace quintarrow::test
