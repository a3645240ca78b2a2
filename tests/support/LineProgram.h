/*
 * Spawns a child with its standard output on a pipe and blocks, with no time limit, until the
 * first newline or the end of the output, so a constructed object means the child has spoken.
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

/// A program started for a test that says on its standard output, with a first line, that it
/// is ready; killed when this goes. Throws `std::runtime_error` when it says nothing.
class LineProgram {
public:
    explicit LineProgram(std::vector<std::string> arguments) {
        // The pointers lead into `arguments`, so its strings must stay unchanged until the spawn;
        // `posix_spawn` does not search PATH, so the first must be a path.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate loses close-on-exec, so standard output alone survives the exec.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int started = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While this copy stayed open, the read below would never see the end of a child that died
        // silently.
        close(out[1]);
        if (started != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + arguments.front());
        }
        char c = 0;
        std::string line;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        if (line.empty()) {
            // The destructor does not run when a constructor throws, so the child is killed and
            // reaped here.
            stop();
            throw std::runtime_error(arguments.front() + " did not start");
        }
    }
    ~LineProgram() { stop(); }
    LineProgram(const LineProgram&) = delete;
    LineProgram& operator=(const LineProgram&) = delete;

private:
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    pid_t m_pid = -1;
};

}  // namespace quintarrow::test
