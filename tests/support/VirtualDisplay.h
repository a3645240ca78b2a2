#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quintarrow::test {

/// An X server of its own for a test: Xvfb on a display number it picks itself, stopped when
/// this object goes.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> arguments = {"Xvfb",      "-displayfd", std::to_string(ends[1]),
                                              "-nolisten", "tcp",        "-screen",
                                              "0",         "320x240x24"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int started = posix_spawnp(&m_pid, "Xvfb", nullptr, nullptr, argv.data(), environ);
        close(ends[1]);
        if (started != 0) {
            close(ends[0]);
            throw std::runtime_error("cannot start Xvfb (is the xvfb package installed?)");
        }
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        pollfd ready{ends[0], POLLIN, 0};
        char c = 0;
        while (poll(&ready, 1, 20000) > 0 && read(ends[0], &c, 1) == 1 && c != '\n') number += c;
        close(ends[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not start");
        m_name = ":" + number;
    }
    ~VirtualDisplay() {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    /// The value for DISPLAY.
    const std::string& name() const { return m_name; }

    /// What `xclip` reads from the CLIPBOARD selection as `type` ("" when it cannot).
    std::string clipboard(const std::string& type) const {
        const std::string command =
            "DISPLAY=" + m_name + " xclip -o -selection clipboard -t '" + type + "' 2>/dev/null";
        std::string bytes;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
                bytes.append(chunk, n);
            pclose(pipe);
        }
        return bytes;
    }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

}  // namespace quintarrow::test
