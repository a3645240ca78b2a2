#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/ReadyProgram.h"

namespace quintarrow::test {

/// An X server of its own for a test: Xvfb on a display number it picks itself, stopped when
/// this object goes.
class VirtualDisplay {
public:
    /// The value for DISPLAY.
    std::string name() const { return ":" + m_server.firstLine(); }

    /// What `xclip` reads from the CLIPBOARD selection as `type` ("" when it cannot).
    std::string clipboard(const std::string& type) const {
        const std::string command =
            "DISPLAY=" + name() + " xclip -o -selection clipboard -t '" + type + "' 2>/dev/null";
        std::string bytes;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
                bytes.append(chunk, n);
            }
            pclose(pipe);
        }
        return bytes;
    }

    /// Puts the bytes of `file` on the CLIPBOARD selection as `type`, the only target besides
    /// xclip's own; xclip stays in the background serving it until the server ends.
    void copy(const std::string& file, const std::string& type) const {
        const std::string command = "DISPLAY=" + name() + " xclip -selection clipboard -t '" +
                                    type + "' -i '" + file + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("xclip failed");
    }

private:
    // Xvfb writes the display number once it accepts connections.
    ReadyProgram m_server{
        {"Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0", "320x240x24"}};
};

}  // namespace quintarrow::test
