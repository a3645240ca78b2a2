// Reading the X11 clipboard from holders that misbehave, on an X server of the test's own: a
// read is bounded and exact, and a holder that does not deliver is a failure with a reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "clipboard/ClipboardAccess.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/VirtualDisplay.h"

extern char** environ;

namespace quintarrow {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

/// The holder program (tests/clipboard/X11ClipboardHolder.cpp), running until this goes.
class Holder {
public:
    explicit Holder(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), QUINTARROW_X11_HOLDER);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int started =
            posix_spawn(&m_pid, QUINTARROW_X11_HOLDER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (started != 0) throw std::runtime_error("cannot start the holder");
        char ready[6] = {};
        const bool said = read(out[0], ready, 5) == 5;
        close(out[0]);
        if (!said) throw std::runtime_error("the holder did not start");
    }
    ~Holder() {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
};

/// The most memory this process has held, from /proc.
std::size_t peakMemory() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

class X11ClipboardReadingTest : public testing::Test {
protected:
    test::VirtualDisplay m_display;
    test::ScopedEnvironmentVariable m_x11{"DISPLAY", m_display.name()};
};

TEST_F(X11ClipboardReadingTest, AHolderThatNeverAnswersIsAFailureWithAReason) {
    const Holder holder({"silent", "text/html"});
    const auto reader = openClipboardReader(ClipboardPath::x11);
    const std::vector<std::string> formats = reader->formats();
    EXPECT_NE(std::find(formats.begin(), formats.end(), "text/html"), formats.end());
    try {
        reader->read("text/html", MiB);
        FAIL() << "read nothing, without a word";
    } catch (const ClipboardUnreadable& error) {
        EXPECT_STREQ(error.what(),
                     "the program that holds the clipboard did not send its text/html within 5 "
                     "seconds");
    }
}

TEST_F(X11ClipboardReadingTest, AHolderThatEndsMidwayIsAFailureWithAReason) {
    const Holder holder({"dies", "image/png", std::to_string(10 * MiB)});
    const auto reader = openClipboardReader(ClipboardPath::x11);
    try {
        reader->read("image/png", 32 * MiB);
        FAIL() << "a piece of the image was taken for all of it";
    } catch (const ClipboardUnreadable& error) {
        EXPECT_STREQ(error.what(),
                     "the program that held the clipboard ended while its image/png was read");
    }
}

// A 100 MB format is refused once the limit is passed, without holding the rest; what fits is
// read exactly, piece after piece.
TEST_F(X11ClipboardReadingTest, ReadingStopsPastTheLimitAndWhatFitsArrivesExactly) {
    {
        const Holder holder({"serves", "application/pdf", std::to_string(100'000'000)});
        const auto reader = openClipboardReader(ClipboardPath::x11);
        EXPECT_THROW(reader->read("application/pdf", 32 * MiB), ClipboardFormatTooLarge);
        EXPECT_LT(peakMemory(), 100 * MiB);
    }
    const std::size_t size = 3 * MiB + 123;
    const Holder holder({"serves", "application/pdf", std::to_string(size)});
    const auto reader = openClipboardReader(ClipboardPath::x11);
    const std::vector<std::uint8_t> bytes = reader->read("application/pdf", size);
    ASSERT_EQ(bytes.size(), size);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>((i % 65536) * 7)) FAIL() << "byte " << i;
    }
    EXPECT_THROW(reader->read("application/pdf", size - 1), ClipboardFormatTooLarge);
}

}  // namespace
}  // namespace quintarrow
