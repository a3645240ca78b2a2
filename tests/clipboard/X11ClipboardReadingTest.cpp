// Reading the X11 clipboard from holders that misbehave, on an X server of the test's own: a
// read is bounded and exact, and a holder that does not deliver is a failure with a reason.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "clipboard/ClipboardAccess.h"
#include "support/LineProgram.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/VirtualDisplay.h"

namespace quintarrow {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool freedMemoryIsKept = true;
#else
constexpr bool freedMemoryIsKept = false;
#endif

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
    const test::LineProgram holder({QUINTARROW_X11_HOLDER, "silent", "text/html"});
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
    const test::LineProgram holder(
        {QUINTARROW_X11_HOLDER, "dies", "image/png", std::to_string(10 * MiB)});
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
        const test::LineProgram holder(
            {QUINTARROW_X11_HOLDER, "serves", "application/pdf", std::to_string(100'000'000)});
        const auto reader = openClipboardReader(ClipboardPath::x11);
        EXPECT_THROW(reader->read("application/pdf", 32 * MiB), ClipboardFormatTooLarge);
        // The address sanitizer keeps freed memory aside, which counts here.
        if (!freedMemoryIsKept) {
            EXPECT_LT(peakMemory(), 100 * MiB);
        }
    }
    const std::size_t size = 3 * MiB + 123;
    const test::LineProgram holder(
        {QUINTARROW_X11_HOLDER, "serves", "application/pdf", std::to_string(size)});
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
