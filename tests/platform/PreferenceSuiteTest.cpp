/*
 * Exercises settings kept as one JSON object per suite in a file below XDG_CONFIG_HOME. The
 * fixture points that variable at a temporary folder and can place raw text there, which lets the
 * tests read files that write would not produce. Opening gives a snapshot of the file, while
 * writing changes one key in the file and keeps the rest. The later tests check that concurrent
 * writers and unusable files lose no data.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/PreferenceSuite.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

namespace json = boost::json;

// GoogleTest builds a new fixture object for each test, so each test begins with its own folder
// and no suite file.
class PreferenceSuiteTest : public ::testing::Test {
protected:
    // Has to run before the first call to PreferenceSuite::path, which depends on the variable.
    void SetUp() override { m_config.setEnvironment("XDG_CONFIG_HOME"); }

    // Writes the text unchecked, replacing what was there. The folder is created first because an
    // ofstream does not create it. The unnamed stream is closed at the end of its statement, so a
    // following open sees the whole text.
    void store(const std::string& text) {
        std::filesystem::create_directories(PreferenceSuite::path("suite").parent_path());
        std::ofstream(PreferenceSuite::path("suite")) << text;
    }

    test::TemporaryFolder m_config;
};

TEST_F(PreferenceSuiteTest, LivesUnderTheConfigurationHome) {
    EXPECT_EQ(PreferenceSuite::path("group.x"), m_config.path() / "group.x" / "preferences.json");
}

TEST_F(PreferenceSuiteTest, CannotBeOpenedWhenMissingOrNotAnObject) {
    // Nothing has been stored yet, so this is the case of the missing file.
    EXPECT_FALSE(PreferenceSuite::open("suite").has_value());
    for (const char* text : {"", "[1]", "{\"a\":", "\"text\""}) {
        store(text);
        EXPECT_FALSE(PreferenceSuite::open("suite").has_value()) << text;
    }
    // An object without keys is still a valid suite.
    store("{}");
    EXPECT_TRUE(PreferenceSuite::open("suite").has_value());
}

TEST_F(PreferenceSuiteTest, KeepsJsonTypesAndGivesTextOnlyWhereItCan) {
    store(R"({"s":"wss://r","n":1000.9,"i":-5,"b":true,"z":null,"a":[1]})");
    const auto suite = PreferenceSuite::open("suite");
    ASSERT_TRUE(suite.has_value());
    EXPECT_TRUE(suite->object("n")->is_double());
    EXPECT_TRUE(suite->object("b")->is_bool());
    EXPECT_FALSE(suite->object("missing").has_value());

    EXPECT_EQ(suite->string("s"), "wss://r");
    EXPECT_EQ(suite->string("i"), "-5");
    // A key that holds a boolean, null or a list gives the same empty result as a key that is
    // absent.
    for (const char* key : {"b", "z", "a", "missing"}) {
        EXPECT_FALSE(suite->string(key).has_value()) << key;
    }
}

TEST_F(PreferenceSuiteTest, IsReadAnewOnEveryOpen) {
    store(R"({"relayURL":"wss://one"})");
    // Holds the contents as read here; the second store must not show through it.
    const auto first = PreferenceSuite::open("suite");
    store(R"({"relayURL":"wss://two"})");
    EXPECT_EQ(first->string("relayURL"), "wss://one");
    EXPECT_EQ(PreferenceSuite::open("suite")->string("relayURL"), "wss://two");
}

TEST_F(PreferenceSuiteTest, WritesAndRemovesKeysKeepingTheOthers) {
    // No file exists at this point, so the first write also has to create it. A later write with
    // nullopt removes the key.
    PreferenceSuite::write("suite", "relayURL", json::value("wss://r"));
    PreferenceSuite::write("suite", "maxClipboardBytes", json::value(41943040));
    PreferenceSuite::write("suite", "relayURL", std::nullopt);
    const auto suite = PreferenceSuite::open("suite");
    ASSERT_TRUE(suite.has_value());
    EXPECT_FALSE(suite->object("relayURL").has_value());
    EXPECT_EQ(suite->object("maxClipboardBytes")->as_int64(), 41943040);
    // No temporary file is left beside the suite.
    for (const auto& entry :
         std::filesystem::directory_iterator(PreferenceSuite::path("suite").parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
    }
}

TEST_F(PreferenceSuiteTest, ConcurrentWritersOfDifferentKeysLoseNothing) {
    // Each writer reads, changes and replaces the whole file; only the writers' lock keeps one
    // from replacing the file with a copy that lacks another's key.
    constexpr int writers = 4;
    // Every writer raises its own key from 1 to 25, so each key must end at 25. A smaller number
    // would mean that another writer put back an older copy.
    constexpr int rounds = 25;
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([writer] {
            for (int round = 1; round <= rounds; ++round) {
                PreferenceSuite::write("suite", "key" + std::to_string(writer), json::value(round));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto suite = PreferenceSuite::open("suite");
    ASSERT_TRUE(suite.has_value());
    for (int writer = 0; writer < writers; ++writer) {
        const auto value = suite->object("key" + std::to_string(writer));
        ASSERT_TRUE(value.has_value()) << "key" << writer;
        EXPECT_EQ(value->as_int64(), rounds);
    }
}

TEST_F(PreferenceSuiteTest, NeverReplacesAFileItCannotReadOrWriteBack) {
    // The second reads, but its number is infinity, which would be written as text that no
    // reader takes.
    for (const std::string original : {"{\"relayURL\": broken", "{\"x\":1e920}"}) {
        store(original);
        EXPECT_THROW(PreferenceSuite::write("suite", "deviceName", json::value("Desk")),
                     std::runtime_error)
            << original;
        // The file is read back as plain bytes, since parsing could not show that it is unchanged.
        // The extra parentheses below keep the declaration of text from being taken for a
        // function.
        std::ifstream in(PreferenceSuite::path("suite"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, original);
    }
}

}  // namespace
}  // namespace quintarrow
