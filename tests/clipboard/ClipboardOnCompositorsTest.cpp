// The clipboard layer on real compositors started headless: sway and KWin through
// data-control, Mutter (GNOME) through XWayland, with wl-copy and wl-paste as the programs
// that copy and paste.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "clipboard/ClipboardAccess.h"
#include "support/HeadlessCompositor.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using test::HeadlessCompositor;
using Kind = HeadlessCompositor::Kind;

std::string pseudoRandomBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

struct Form {
    std::string type;
    std::string bytes;
};

std::vector<Form> forms() {
    return {
        {"text/plain;charset=utf-8", "Grüße\nzweite Zeile"},
        {"text/html", "<p>Grüße <b>fett</b></p>"},
        {"image/png", std::string("\x89PNG\r\n\x1a\n", 8) + pseudoRandomBytes(300'000, 1)},
        {"text/uri-list", "https://example.com/a?b=1\r\n"},
        {"application/pdf", "%PDF-1.4\n" + pseudoRandomBytes(5000, 2)},
    };
}

class DataControlTest : public testing::TestWithParam<Kind> {};

// What another program copied is read exactly, one format at a time, and a format larger than
// the reader takes stops the reading.
TEST_P(DataControlTest, ReadsWhatAnotherProgramCopiedByteForByte) {
    HeadlessCompositor compositor(GetParam());
    const test::CompositorClient client(compositor);
    const ClipboardChoice choice = chooseClipboardPath();
    ASSERT_EQ(choice.path, ClipboardPath::dataControl) << choice.reason;
    test::TemporaryFolder work;
    for (const Form& form : forms()) {
        SCOPED_TRACE(form.type);
        const auto file = work.path() / "copied";
        std::ofstream(file, std::ios::binary) << form.bytes;
        compositor.copy(file, form.type);
        const auto reader = openClipboardReader(ClipboardPath::dataControl);
        const std::vector<std::string> formats = reader->formats();
        EXPECT_NE(std::find(formats.begin(), formats.end(), form.type), formats.end());
        const std::vector<std::uint8_t> bytes = reader->read(form.type, form.bytes.size());
        EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == form.bytes);
        EXPECT_THROW(reader->read(form.type, form.bytes.size() - 1), ClipboardFormatTooLarge);
    }
}

// Three items in a row are each pasteable in every form, with no window.
TEST_P(DataControlTest, ItemsSetInARowArePasteableInEveryForm) {
    HeadlessCompositor compositor(GetParam());
    const test::CompositorClient client(compositor);
    const auto owner = openClipboardOwner(ClipboardPath::dataControl);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ClipboardRepresentations item;
        for (const Form& form : forms()) {
            item.emplace_back(form.type, form.bytes + std::to_string(round));
        }
        EXPECT_EQ(owner->offer(item), std::nullopt);
        for (const auto& [type, bytes] : item) {
            const std::optional<std::string> pasted = compositor.paste(type);
            ASSERT_TRUE(pasted) << type;
            EXPECT_TRUE(*pasted == bytes) << type;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Compositors, DataControlTest, testing::Values(Kind::sway, Kind::kwin),
                         test::compositorName);

// GNOME's compositor offers no data-control: its XWayland is the way, and without it nothing
// is, with a reason.
TEST(ClipboardPathChoice, MutterGoesThroughXWaylandAndWithoutItThereIsNoWay) {
    HeadlessCompositor compositor(Kind::mutter);
    const test::CompositorClient client(compositor);
    ASSERT_TRUE(compositor.x11Display());
    EXPECT_EQ(chooseClipboardPath().path, ClipboardPath::x11);

    const test::ScopedEnvironmentVariable noX11("DISPLAY", std::nullopt);
    const ClipboardChoice none = chooseClipboardPath();
    EXPECT_EQ(none.path, std::nullopt);
    EXPECT_EQ(none.reason,
              "the Wayland compositor offers no data-control, and no X11 display (XWayland) is "
              "set in DISPLAY");
    EXPECT_THROW(openClipboardReader(ClipboardPath::dataControl), ClipboardUnreadable);

    const test::ScopedEnvironmentVariable forced("QUINTARROW_CLIPBOARD", "x11");
    EXPECT_EQ(chooseClipboardPath().path, ClipboardPath::x11);
}

}  // namespace
}  // namespace quintarrow
