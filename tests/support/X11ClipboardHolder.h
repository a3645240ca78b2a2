/*
 * Spawns the holder program with its standard output on a pipe and waits for five bytes from it
 * before the constructor returns, so a test can use the clipboard straight away. The destructor
 * kills the process and reaps it.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quintarrow::test {

/// The program that holds the X11 clipboard as a test needs it (tests/clipboard/
/// X11ClipboardHolder.cpp, built as QUINTARROW_X11_HOLDER), on the display of DISPLAY, until
/// this goes.
class X11ClipboardHolder {
public:
    explicit X11ClipboardHolder(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), QUINTARROW_X11_HOLDER);
        std::vector<char*> argv;
        // These pointers refer into the strings of `arguments`, which must stay unchanged until
        // the spawn.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made by dup2 lacks close-on-exec, so it alone survives into the program.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int started =
            posix_spawn(&m_pid, QUINTARROW_X11_HOLDER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With this end still open, the read below would never see end of file if the program
        // exited silently.
        close(out[1]);
        if (started != 0) throw std::runtime_error("cannot start the holder");
        char ready[6] = {};
        const bool said = read(out[0], ready, 5) == 5;
        close(out[0]);
        if (!said) throw std::runtime_error("the holder did not start");
    }
    ~X11ClipboardHolder() {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }

    // A copy would kill and wait for the same process twice.
    X11ClipboardHolder(const X11ClipboardHolder&) = delete;
    X11ClipboardHolder& operator=(const X11ClipboardHolder&) = delete;

private:
    pid_t m_pid = -1;
};

}  // namespace quintarrow::test
