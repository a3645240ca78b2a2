/*
 * Checks how the device name is derived from machine-info text and the system's host name. The
 * parameterised cases give prettyHostname a text directly, while the last test goes through
 * defaultDeviceName with a real file and makes it fall back when that file offers no pretty name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/MachineName.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

struct MachineInfoCase {
    const char* name;
    std::string text;
    // nullopt stands for a text that yields no usable name.
    std::optional<std::string> prettyHostname;
};

class PrettyHostname : public testing::TestWithParam<MachineInfoCase> {};

TEST_P(PrettyHostname, IsReadAsTheShellWouldReadIt) {
    EXPECT_EQ(prettyHostname(GetParam().text), GetParam().prettyHostname);
}

// The function at the end labels each case with its name, which GoogleTest requires to be unique
// and free of blanks. In the row for Big Box the backslash keeps the inner blank, while the two
// unescaped ones at the end are dropped; a quote left open takes the rest of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrettyHostname,
    testing::Values(
        MachineInfoCase{"DoubleQuoted", "PRETTY_HOSTNAME=\"Anna’s Laptop\"\n", "Anna’s Laptop"},
        MachineInfoCase{"SingleQuoted", "PRETTY_HOSTNAME='Work \"box\"'", "Work \"box\""},
        MachineInfoCase{"Unquoted", "PRETTY_HOSTNAME=Kitchen\n", "Kitchen"},
        MachineInfoCase{"EscapesInDoubleQuotes", "PRETTY_HOSTNAME=\"a \\\"b\\\" \\\\ c\"",
                        "a \"b\" \\ c"},
        MachineInfoCase{"EscapedBlankUnquoted", "PRETTY_HOSTNAME=Big\\ Box  ", "Big Box"},
        MachineInfoCase{"AmongOtherKeysAndComments",
                        "# set by hostnamectl\nCHASSIS=laptop\n  PRETTY_HOSTNAME=\"Den\"\n"
                        "DEPLOYMENT=production\n",
                        "Den"},
        MachineInfoCase{"LastAssignmentCounts", "PRETTY_HOSTNAME=One\nPRETTY_HOSTNAME=Two\n",
                        "Two"},
        MachineInfoCase{"CarriageReturnLineEnds", "PRETTY_HOSTNAME=\"Den\"\r\n", "Den"},
        MachineInfoCase{"Missing", "CHASSIS=laptop\n", std::nullopt},
        MachineInfoCase{"Empty", "PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        MachineInfoCase{"OtherKeyWithTheSameStart", "PRETTY_HOSTNAME_X=no\n", std::nullopt},
        MachineInfoCase{"CommentedOut", "#PRETTY_HOSTNAME=no\n", std::nullopt},
        MachineInfoCase{"NotUtf8", "PRETTY_HOSTNAME=\"\xff\xfe\"\n", std::nullopt},
        MachineInfoCase{"UnterminatedQuote", "PRETTY_HOSTNAME=\"Open", "Open"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DefaultDeviceName, IsThePrettyHostNameElseTheHostName) {
    test::TemporaryFolder folder;
    const auto file = folder.path() / "machine-info";
    // Set before the first call, so that the name comes from this file and not from the machine
    // running the test.
    test::ScopedEnvironmentVariable chosen("QUINTARROW_MACHINE_INFO", file.string());
    std::ofstream(file) << "PRETTY_HOSTNAME=\"Anna’s Laptop\"\n";
    EXPECT_EQ(defaultDeviceName(), "Anna’s Laptop");

    // The array is zeroed and its last byte withheld from gethostname, so the name is terminated
    // even if it had to be cut.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // Opening the stream truncates the file, so the earlier pretty name is gone. A file without
    // the key and, below, no file at all must both lead to the host name.
    std::ofstream(file) << "CHASSIS=laptop\n";
    EXPECT_EQ(defaultDeviceName(), host);
    std::filesystem::remove(file);
    EXPECT_EQ(defaultDeviceName(), host);
}

}  // namespace
}  // namespace quintarrow
