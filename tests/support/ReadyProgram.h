#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quintarrow::test {

/// A program started for a test that says on a pipe, with its first line, that it is ready
/// (`Xvfb -displayfd`, `dbus-daemon --print-address`); ended with SIGTERM when this goes.
class ReadyProgram {
public:
    /// `arguments`: the program (found on PATH) and its arguments, in which "{fd}" stands for
    /// the pipe's descriptor. Throws `std::runtime_error` when it cannot start or says nothing
    /// within 20 seconds.
    explicit ReadyProgram(std::vector<std::string> arguments) {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe");
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            if (const auto at = argument.find("{fd}"); at != std::string::npos) {
                argument.replace(at, 4, std::to_string(ends[1]));
            }
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int started = posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ);
        close(ends[1]);
        if (started != 0) {
            close(ends[0]);
            throw std::runtime_error("cannot start " + arguments[0]);
        }
        pollfd ready{ends[0], POLLIN, 0};
        char c = 0;
        while (poll(&ready, 1, 20000) > 0 && read(ends[0], &c, 1) == 1 && c != '\n') {
            m_firstLine += c;
        }
        close(ends[0]);
        if (m_firstLine.empty()) {
            stop();
            throw std::runtime_error(arguments[0] + " did not start");
        }
    }
    ~ReadyProgram() { stop(); }
    ReadyProgram(const ReadyProgram&) = delete;
    ReadyProgram& operator=(const ReadyProgram&) = delete;

    const std::string& firstLine() const { return m_firstLine; }

private:
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    pid_t m_pid = -1;
    std::string m_firstLine;
};

}  // namespace quintarrow::test
