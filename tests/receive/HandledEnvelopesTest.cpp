/*
 * Checks the record of envelope identifiers that have been dealt with, both its text form and its
 * life on disk. The parser is tested alone, on texts in memory. The other tests write a file
 * through one HandledEnvelopes and then build another on the same path, so what the second one
 * knows must have come from disk. The inner scopes matter for that: they end the first instance
 * before the next one reads the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "receive/HandledEnvelopes.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

const std::string first = "0b7c8a1e-5f3d-4c2a-9e61-3d2f1a0b9c8d";
const std::string second = "1c8d9b2f-6a4e-4d3b-8f72-4e3a2b1c0d9e";
const std::string third = "2d9eac30-7b5f-4e4c-9a83-5f4b3c2d1eaf";

struct ParseCase {
    const char* name;
    std::string text;
    std::size_t limit;
    std::vector<std::string> expected;
};

// Shows a failing case by its name, as the texts themselves hold NUL and other bytes that do not
// print.
void PrintTo(const ParseCase& parseCase, std::ostream* out) { *out << parseCase.name; }

class ParseHandledEnvelopeIds : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHandledEnvelopeIds, KeepsTheNewestIdentifiersAndSkipsTheRest) {
    EXPECT_EQ(parseHandledEnvelopeIds(GetParam().text, GetParam().limit), GetParam().expected);
}

// The limit counts from the end, and a repeated identifier takes the place of its last appearance:
// first, second, first gives second, first. A line counts only when its line break is there. In
// "NotIdentifiers" the lines fail for being empty, 37 characters long, all dashes, upper case, 35
// long, a NUL, or ending in a carriage return, which leaves only the third. Texts with a NUL need
// an explicit length, or they would end there.
INSTANTIATE_TEST_SUITE_P(
    Files, ParseHandledEnvelopeIds,
    ::testing::Values(
        ParseCase{"Empty", "", 10, {}},
        ParseCase{"InOrder", first + "\n" + second + "\n", 10, {first, second}},
        ParseCase{"NewestWithinTheLimit",
                  first + "\n" + second + "\n" + third + "\n",
                  2,
                  {second, third}},
        ParseCase{"UnfinishedLastLine", first + "\n" + second, 10, {first}},
        ParseCase{"RepeatsOnce", first + "\n" + second + "\n" + first + "\n", 10, {second, first}},
        ParseCase{"NotIdentifiers",
                  "\n" + first + "x\n" + std::string(36, '-') + "\n" +
                      "0B7C8A1E-5F3D-4C2A-9E61-3D2F1A0B9C8D\n" + first.substr(1) +
                      std::string("\n\0\n", 3) + second + "\r\n" + third + "\n",
                  10,
                  {third}},
        ParseCase{"BinaryNoise", std::string("\xff\xfe\0\n", 4) + first + "\n", 10, {first}}),
    [](const auto& parameter) { return std::string(parameter.param.name); });

TEST(HandledEnvelopes, RemembersAcrossInstancesWithinItsBound) {
    test::TemporaryFolder home;
    const auto file = home.path() / "state" / "quintarrow" / "handled-envelopes";
    {
        HandledEnvelopes handled(file, 3);
        EXPECT_FALSE(handled.contains(first));
        handled.remember(first);
        handled.remember(second);
        // This third entry just fills the bound of 3, so the first is still known below.
        handled.remember("not-a-uuid\nwith a line break");
        EXPECT_TRUE(handled.contains(first));
        EXPECT_TRUE(handled.contains(second));
        EXPECT_TRUE(handled.contains("not-a-uuid\nwith a line break"));
    }
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    {
        HandledEnvelopes handled(file, 2);
        EXPECT_TRUE(handled.contains(first));
        EXPECT_TRUE(handled.contains(second));
        // Only identifiers in the UUID form outlive the run.
        EXPECT_FALSE(handled.contains("not-a-uuid\nwith a line break"));
        // The bound is now 2 and two identifiers came from the file, so this one pushes out the
        // oldest.
        handled.remember(third);
        EXPECT_FALSE(handled.contains(first));
        // Well past the bound, the file is rewritten with only what is kept.
        for (int i = 0; i < 10; ++i) {
            // Varies the first digit to get ten identifiers in valid form, the last of which
            // starts with 9 and must be the newest on rereading.
            std::string id = third;
            id[0] = "0123456789"[i];
            handled.remember(id);
        }
    }
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Appending alone would leave a dozen lines or more; the test allows twice the bound of 2.
    EXPECT_LE(lines.size(), 4u);
    HandledEnvelopes reread(file, 2);
    std::string newest = third;
    newest[0] = '9';
    EXPECT_TRUE(reread.contains(newest));
    EXPECT_FALSE(reread.contains(second));
}

TEST(HandledEnvelopes, AnUnfinishedFileIsStartedAfreshNotAppendedTo) {
    test::TemporaryFolder home;
    const auto file = home.path() / "handled-envelopes";
    // Ends in the middle of an identifier, as a write cut short would. If the third were appended
    // as is, it would join these 10 characters into one line of 46, which is no identifier, and be
    // lost on the next read.
    std::ofstream(file) << first << "\n" << second.substr(0, 10);
    {
        HandledEnvelopes handled(file);
        EXPECT_TRUE(handled.contains(first));
        handled.remember(third);
    }
    HandledEnvelopes reread(file);
    EXPECT_TRUE(reread.contains(first));
    EXPECT_TRUE(reread.contains(third));
}

TEST(HandledEnvelopes, AFileThatCannotBeWrittenIsReportedAndTheIdentifierKeptForTheRun) {
    test::TemporaryFolder home;
    std::ofstream(home.path() / "blocked") << "a file, not a folder";
    // The parent of the path is a regular file, so no folder can be made there. Constructing must
    // still succeed; only remembering throws, after the identifier is held in memory.
    HandledEnvelopes handled(home.path() / "blocked" / "handled-envelopes");
    EXPECT_THROW(handled.remember(first), std::runtime_error);
    EXPECT_TRUE(handled.contains(first));
}

}  // namespace
}  // namespace quintarrow
