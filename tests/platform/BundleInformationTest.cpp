/*
 * Checks how BundleInformation finds its JSON file and looks up keys in it. The tests put files
 * into temporary folders with writeText, then expect a lookup to follow the file's present
 * content, locate to prefer the installed folder over the executable's own, and QUINTARROW_INFO to
 * take precedence over that search.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/BundleInformation.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

// Creates missing parent folders and replaces earlier content. The temporary stream closes at the
// end of the statement, so the next lookup sees the whole text.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST(BundleInformation, ReadsTheFileAnewOnEveryCall) {
    test::TemporaryFolder folder;
    const BundleInformation bundle(folder.path() / "Info.json");
    EXPECT_FALSE(bundle.object("key").has_value());

    writeText(bundle.path(), R"({"key":"one","n":[1]})");
    EXPECT_EQ(bundle.object("key"), boost::json::value("one"));
    EXPECT_EQ(bundle.object("n"), boost::json::value(boost::json::array{1}));
    EXPECT_FALSE(bundle.object("missing").has_value());

    writeText(bundle.path(), R"({"key":"two"})");
    EXPECT_EQ(bundle.object("key"), boost::json::value("two"));

    // Valid JSON that is not an object and JSON cut off midway both read as a missing key, without
    // an exception.
    for (const char* text : {"", "[\"key\"]", "{\"key\":", "\"key\""}) {
        writeText(bundle.path(), text);
        EXPECT_FALSE(bundle.object("key").has_value()) << text;
    }
    EXPECT_FALSE(BundleInformation({}).object("key").has_value());
}

TEST(BundleInformation, IsFoundWhereTheProgramIsInstalledOrBuilt) {
    test::TemporaryFolder folder;
    const std::filesystem::path executable = folder.path() / "usr" / "bin" / "quintarrow-share";
    EXPECT_EQ(BundleInformation::locate(executable), std::nullopt);

    const std::filesystem::path beside = executable.parent_path() / "Info.json";
    writeText(beside, "{}");
    EXPECT_EQ(BundleInformation::locate(executable), beside);

    // From usr/bin the search goes up one level and into share/quintarrow. The file beside the
    // executable still exists here, so this result shows the order of preference.
    const std::filesystem::path installed = folder.path() / "usr/share/quintarrow/Info.json";
    writeText(installed, "{}");
    EXPECT_EQ(BundleInformation::locate(executable), installed);
}

TEST(BundleInformation, MainFollowsQuintarrowInfoWithoutFallingBack) {
    test::TemporaryFolder folder;
    const std::filesystem::path chosen = folder.path() / "Chosen.json";
    {
        test::ScopedEnvironmentVariable info("QUINTARROW_INFO", chosen.string());
        EXPECT_EQ(BundleInformation::main().path(), chosen);
        // Chosen.json was never created, yet its path is kept and the lookup finds nothing,
        // although the default Info.json has this key.
        EXPECT_FALSE(BundleInformation::main().object("QuintarrowKeychainAccessGroup"));
    }
    // The build copies the project's Info.json beside this test program.
    for (const std::optional<std::string>& unset : {std::optional<std::string>(), {""}}) {
        // Both rounds must end at the default file.
        test::ScopedEnvironmentVariable info("QUINTARROW_INFO", unset);
        const BundleInformation bundle = BundleInformation::main();
        EXPECT_EQ(bundle.path().filename(), "Info.json");
        const auto group = bundle.object("QuintarrowKeychainAccessGroup");
        ASSERT_TRUE(group.has_value());
        EXPECT_TRUE(group->is_string());
    }
}

}  // namespace
}  // namespace quintarrow
