/*
 * Runs the config command in this process through dispatch, with preferences, bundle information
 * and secrets redirected to a temporary folder and a pipe as the command's input. Besides the
 * printed text, the tests read the results back through PreferenceSuite, KeychainStore and
 * resolveRelaySettings, so that what is saved is proven to be found by its readers. Refused input
 * must give the right status and message and leave the files as they were. The last test leaves
 * the fixture aside and types a secret on a pseudo-terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/ConfigCommand.h"
#include "platform/AppIdentifiers.h"
#include "platform/BundleInformation.h"
#include "platform/PreferenceSuite.h"
#include "platform/SecureItemStore.h"
#include "settings/KeychainStore.h"
#include "settings/RelaySettings.h"
#include "settings/ShareError.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

// The fixture writes this name into Info.json, and the tests then look for secrets under the same
// name.
constexpr const char* sharedGroup = "linux.app.quintarrow.Quintarrow.shared";

struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
};

/// A throwaway configuration: its own preference folder, file secret store and bundle
/// information naming the shared access group.
class ConfigCommandTest : public ::testing::Test {
protected:
    // The members are initialised before this body runs, so m_store is already open when
    // XDG_CONFIG_HOME is set and Info.json is first written.
    ConfigCommandTest() {
        m_home.setEnvironment("XDG_CONFIG_HOME");
        writeInfo(std::string("{\"QuintarrowKeychainAccessGroup\":\"") + sharedGroup + "\"}");
    }

    // Replaces the whole file, and closes it at the end of the statement, so a test can change the
    // bundle information before it runs a command.
    void writeInfo(const std::string& json) { std::ofstream(m_home.path() / "Info.json") << json; }

    /// Runs `quintarrow config ARGUMENTS` with `input` as its standard input (a pipe).
    Outcome config(std::vector<std::string> arguments, const std::string& input = "") {
        // The input is written in full before the command starts, on the same thread, so it has to
        // fit into the pipe's buffer; the short texts used here do. Closing the write end lets the
        // command see the end of its input after the last byte, or at once when there is none.
        int pipeEnds[2];
        EXPECT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        EXPECT_EQ(write(pipeEnds[1], input.data(), input.size()), ssize_t(input.size()));
        close(pipeEnds[1]);
        const std::vector<Subcommand> subcommands = {
            {"config", "",
             [&](std::span<const std::string> rest, std::ostream& out, std::ostream& err) {
                 // The read end is passed as the input descriptor, so the standard input of the
                 // test program itself is never touched.
                 return runConfigCommand(rest, out, err, pipeEnds[0]);
             }},
        };
        // dispatch picks the subcommand by the first word. `arguments` is the function's own copy,
        // so the caller's list stays as it was.
        arguments.insert(arguments.begin(), "config");
        std::ostringstream out;
        std::ostringstream err;
        Outcome outcome;
        outcome.status = dispatch("quintarrow", subcommands, arguments, out, err);
        close(pipeEnds[0]);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }

    KeychainStore keychain() { return KeychainStore(*m_store, BundleInformation::main()); }

    // Declared first because the initialisers below use its path, and members are destroyed in
    // reverse order, so the folder outlasts the variables and the store that refer to it.
    test::TemporaryFolder m_home;
    test::ScopedEnvironmentVariable m_storeChoice{
        "QUINTARROW_SECRET_STORE", "file:" + (m_home.path() / "secrets.json").string()};
    test::ScopedEnvironmentVariable m_info{"QUINTARROW_INFO",
                                           (m_home.path() / "Info.json").string()};
    // Must come after m_storeChoice: the store is chosen from the environment at this moment, and
    // the variable has to name the temporary file by then.
    std::unique_ptr<SecureItemStore> m_store = SecureItemStore::fromEnvironment();
};

TEST_F(ConfigCommandTest, SetsShowsAndUnsetsPreferences) {
    EXPECT_EQ(config({"set", "relayURL", "ws://[::1]:8765/relay"}).status, 0);
    EXPECT_EQ(config({"set", "deviceID", "desk-7"}).status, 0);
    EXPECT_EQ(config({"set", "deviceName", "Desk"}).status, 0);
    // 41943040 is 40 * 1048576, and differs from the default of 26214400 that `show` gives once
    // the setting is removed.
    auto saved = config({"set", "maxClipboardBytes", "41943040"});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "maxClipboardBytes saved.\n");

    // Opened apart from the command, to check the stored values and their types rather than the
    // printed text.
    const auto suite = PreferenceSuite::open(AppGroupIdentifier);
    ASSERT_TRUE(suite);
    // A JSON number, as the size check of a share reads it.
    EXPECT_EQ(suite->object("maxClipboardBytes"), boost::json::value(41943040));
    EXPECT_EQ(suite->string("relayURL"), "ws://[::1]:8765/relay");

    auto shown = config({"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // Values line up in one column: a key is padded to 19 characters, the 17 of maxClipboardBytes
    // and two spaces.
    EXPECT_NE(shown.out.find("  relayURL           ws://[::1]:8765/relay\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("  deviceID           desk-7\n"), std::string::npos);
    EXPECT_NE(shown.out.find("  deviceName         Desk\n"), std::string::npos);
    EXPECT_NE(shown.out.find("  maxClipboardBytes  41943040\n"), std::string::npos);
    EXPECT_NE(shown.out.find("  pairingCode        not set\n"), std::string::npos);
    EXPECT_NE(shown.out.find(std::string("access group ") + sharedGroup), std::string::npos);

    // Once removed, a setting is shown as not set, with the value used in its place in brackets:
    // the host name from the machine information for deviceName, and 26214400 (25 * 1048576) for
    // maxClipboardBytes. The variable for the machine information is set only from here to the end
    // of the test.
    EXPECT_EQ(config({"unset", "deviceName"}).status, 0);
    EXPECT_EQ(config({"unset", "maxClipboardBytes"}).status, 0);
    std::ofstream(m_home.path() / "machine-info") << "PRETTY_HOSTNAME=\"Anna’s Laptop\"\n";
    const test::ScopedEnvironmentVariable machineInfo("QUINTARROW_MACHINE_INFO",
                                                      (m_home.path() / "machine-info").string());
    shown = config({"show"});
    EXPECT_NE(shown.out.find("  deviceName         not set (\"Anna’s Laptop\")\n"),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("  maxClipboardBytes  not set (26214400)\n"), std::string::npos);
    // Removing two settings must leave the others alone.
    EXPECT_NE(shown.out.find("  deviceID           desk-7\n"), std::string::npos);
}

TEST_F(ConfigCommandTest, SecretsComeFromStandardInputAndAreNeverShown) {
    EXPECT_EQ(config({"set", "relayURL", "wss://relay.example/room"}).status, 0);
    // The space at the end is part of the secret, so trimming would make the comparisons below
    // fail.
    const std::string pairingCode = "amber falcon 42 ";
    const std::string token = "tok-9c1e";
    // Only the first line is the secret; "second line" must be ignored.
    auto saved = config({"set-secret", "pairingCode"}, pairingCode + "\nsecond line\n");
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(saved.out, "pairingCode saved in the file:" +
                             (m_home.path() / "secrets.json").string() + " store.\n");
    // A line end of "\r\n" is removed as a whole, leaving no carriage return in the token.
    saved = config({"set-secret", "relayToken"}, token + "\r\n");
    EXPECT_EQ(saved.status, 0) << saved.err;

    // In the shared group, where a send looks first, and exactly as given (no trimming).
    EXPECT_EQ(keychain().read("pairingCode", std::string(sharedGroup)), pairingCode);
    EXPECT_EQ(keychain().read("relayToken", std::string(sharedGroup)), token);
    // The same values must also come out of the settings lookup, not just out of the store.
    const auto settings = resolveRelaySettings();
    EXPECT_EQ(settings.pairingCode, pairingCode);
    EXPECT_EQ(settings.relayToken, token);

    const auto shown = config({"show"});
    EXPECT_NE(shown.out.find("  pairingCode        set (hidden)\n"), std::string::npos);
    EXPECT_NE(shown.out.find("  relayToken         set (hidden)\n"), std::string::npos);
    // Searches for the first word of the pairing code rather than all of it, so that a partly
    // printed code is caught too.
    for (const auto& text : {shown.out, shown.err, saved.out, saved.err}) {
        EXPECT_EQ(text.find("amber"), std::string::npos) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }

    // Replacing a secret updates it.
    EXPECT_EQ(config({"set-secret", "relayToken"}, "tok-2").status, 0);
    // This input had no line end: the end of the stream completes a secret just as well.
    EXPECT_EQ(resolveRelaySettings().relayToken, "tok-2");
}

TEST_F(ConfigCommandTest, WithoutASharedGroupTheSecretIsStillFoundAndTheUserIsTold) {
    // Takes the place of the fixture's bundle information, so that no access group is named any
    // more.
    writeInfo("{}");
    EXPECT_EQ(config({"set", "relayURL", "ws://localhost:9/"}).status, 0);
    const auto saved = config({"set-secret", "pairingCode"}, "code\n");
    EXPECT_EQ(saved.status, 0);
    // The missing group is only a notice on standard error; the status above stays 0 because the
    // secret was saved.
    EXPECT_NE(saved.err.find("names no shared access group"), std::string::npos) << saved.err;
    EXPECT_EQ(config({"set-secret", "relayToken"}, "token\n").status, 0);
    // The lookup has to find a secret that was saved without the shared group.
    EXPECT_EQ(resolveRelaySettings().pairingCode, "code");
}

TEST_F(ConfigCommandTest, RefusesBadCommandLinesWithoutWritingAnything) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{}, "config needs one of show, set, unset or set-secret."},
        {{"frobnicate"}, "unknown action 'frobnicate'"},
        {{"set", "pairingCode", "amber"}, "secrets are never taken from the command line"},
        {{"set", "relayToken"}, "secrets are never taken from the command line"},
        {{"set-secret", "relayToken", "tok"}, "never from the command line"},
        {{"set-secret", "deviceID"}, "'deviceID' is not a secret"},
        {{"set", "colour", "red"}, "'colour' is not a setting"},
        {{"unset", "pairingCode"}, "'pairingCode' is not a setting"},
        {{"set", "relayURL"}, "set needs KEY VALUE."},
        {{"show", "all"}, "show takes no arguments."},
        {{"set", "maxClipboardBytes", "12.5"}, "'12.5' is not one."},
        {{"set", "maxClipboardBytes", "-1"}, "'-1' is not one."},
        {{"set", "maxClipboardBytes", "+5"}, "'+5' is not one."},
        {{"set", "maxClipboardBytes", "1e6"}, "'1e6' is not one."},
        {{"set", "maxClipboardBytes", ""}, "'' is not one."},
        {{"set", "maxClipboardBytes", "99999999999999999999"}, "is not one."},
        {{"set", "relayURL", "http://relay.example/"}, "uses wss, or ws to localhost"},
        {{"set", "relayURL", "ws://relay.example/"}, "uses wss, or ws to localhost"},
        {{"set", "relayURL", "WSS://relay.example/"}, "uses wss, or ws to localhost"},
        {{"set", "relayURL", "ws://LOCALHOST:80/"}, "uses wss, or ws to localhost"},
        {{"set", "relayURL", "ws://127.0.0.1.evil.example:9999/"}, "uses wss, or ws to localhost"},
        {{"set", "relayURL", " wss://relay.example/"}, "The relay URL is not a URL."},
        {{"set", "relayURL", "wss://relay.example:65536/"}, "port is not a number from 1 to 65535"},
        {{"set", "relayURL", "wss://h:0/"}, "port is not a number from 1 to 65535"},
        {{"set", "relayURL", "wss://[::1]:0/"}, "port is not a number from 1 to 65535"},
        {{"set", "relayURL", "ws://localhost:/"}, "port is not a number from 1 to 65535"},
        {{"set", "relayURL", "wss:"}, "The relay URL names no host."},
        {{"set", "deviceID", ""}, "The device identifier is empty"},
        {{"set", "deviceName", std::string("bad\xff")}, "must be UTF-8 text"},
    };
    for (const auto& row : cases) {
        // A usable line waits on the input in each case, so a set-secret that wasn't refused would
        // have something to save and would be noticed below.
        const auto outcome = config(row.arguments, "not-a-secret\n");
        std::string joined;
        for (const auto& argument : row.arguments) joined += argument + " ";
        EXPECT_EQ(outcome.status, 2) << joined << outcome.err;
        EXPECT_NE(outcome.err.find(row.message), std::string::npos) << joined << outcome.err;
        EXPECT_NE(outcome.err.find("Run 'quintarrow config --help'"), std::string::npos);
    }
    // The folder started without these files, so their absence after all rows shows that the
    // refusals came before any write.
    EXPECT_FALSE(std::filesystem::exists(PreferenceSuite::path(AppGroupIdentifier)));
    EXPECT_FALSE(std::filesystem::exists(m_home.path() / "secrets.json"));
}

TEST_F(ConfigCommandTest, RefusesAnEmptyOrMissingSecret) {
    // No input at all and an empty line are told apart by their messages. Both give status 1 and
    // not 2, since the command line itself was right.
    for (const std::string input : {"", "\n", "\r\n"}) {
        const auto outcome = config({"set-secret", "relayToken"}, input);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find(input.empty() ? "No secret was given on standard input."
                                                 : "The relayToken is empty; nothing was saved."),
                  std::string::npos)
            << outcome.err;
    }
    // Asks without naming a group, and must find nothing after the three attempts.
    EXPECT_FALSE(keychain().read("relayToken", std::nullopt));
}

TEST_F(ConfigCommandTest, NamesADamagedSecretFileAndLeavesItAlone) {
    // Starts from a file that the command wrote itself; without it the rest would test nothing,
    // hence the assertion.
    ASSERT_EQ(config({"set-secret", "pairingCode"}, "amber\n").status, 0);
    const auto file = m_home.path() / "secrets.json";
    std::string text;
    {
        std::ifstream in(file);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Half of the text is no longer a complete document. `text` keeps exactly what is written
    // back, for the comparison at the end.
    text.resize(text.size() / 2);
    std::ofstream(file, std::ios::trunc) << text;
    const std::string damaged =
        "The secret file " + file.string() + " is damaged and cannot be read; nothing was changed.";

    // Showing the configuration still succeeds, with the damage reported in the normal output in
    // place of the secrets' state.
    const auto shown = config({"show"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find(damaged), std::string::npos) << shown.out;
    // Both searches give the same position only if the first "not set" is followed by a bracket,
    // as it is for a setting with a default. A secret that can't be read must not be reported as
    // missing.
    EXPECT_EQ(shown.out.find("not set"), shown.out.find("not set (")) << "no secret is 'not set'";

    // Saving must fail here: writing a new file over the damaged one would lose whatever could
    // still be recovered from it.
    const auto saved = config({"set-secret", "relayToken"}, "token\n");
    EXPECT_EQ(saved.status, 1);
    EXPECT_NE(saved.err.find("Could not save the relayToken. " + damaged), std::string::npos)
        << saved.err;
    // The message is meant for a person, so the store's raw status must not appear in it.
    EXPECT_EQ(saved.err.find("OSStatus"), std::string::npos) << saved.err;
    // Compared with the cut text to show that the failed save changed nothing.
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              text);
}

TEST_F(ConfigCommandTest, HelpNamesEveryAction) {
    const auto outcome = config({"--help"});
    EXPECT_EQ(outcome.status, 0);
    for (const char* word : {"show", "set KEY VALUE", "unset KEY", "set-secret", "relayURL",
                             "maxClipboardBytes", "QUINTARROW_SECRET_STORE"}) {
        EXPECT_NE(outcome.out.find(word), std::string::npos) << word;
    }
    // Help after an action counts as help too, and isn't taken for the name of a secret.
    EXPECT_EQ(config({"set-secret", "--help"}).status, 0);
}

/// On a terminal the secret is typed without echo, and the echo is back afterwards.
TEST(SecretPrompt, TypedWithoutEchoAndTheTerminalIsRestored) {
    // Two ends of a pseudo-terminal: what is written to `controller` arrives at `terminal` as if
    // typed, and what the terminal echoes can be read back from `controller`.
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(terminal, &before), 0);
    // Echo has to be on at the start, or finding it on at the end would prove nothing.
    ASSERT_TRUE(before.c_lflag & ECHO);

    std::ostringstream prompt;
    // Runs on its own thread because it blocks until a line is typed, which this thread does
    // below. `prompt` is shared with it and so is read only after get() has returned.
    auto typed = std::async(std::launch::async,
                            [&] { return readSecretLine(terminal, prompt, "pairingCode: "); });
    // Typed only once echo is off, as a person would after seeing the prompt.
    for (int i = 0; i < 500; ++i) {
        // Looks every 10 ms, at most 500 times, so about 5 seconds. Text typed earlier would be
        // echoed by the terminal and fail the last check.
        termios now{};
        tcgetattr(terminal, &now);
        if (!(now.c_lflag & ECHO)) break;
        usleep(10000);
    }
    const std::string line = "hidden words\n";
    ASSERT_EQ(write(controller, line.data(), line.size()), ssize_t(line.size()));
    // The line end finishes the input and is not part of the secret.
    EXPECT_EQ(typed.get(), "hidden words");
    EXPECT_EQ(prompt.str(), "pairingCode: ");

    termios after{};
    ASSERT_EQ(tcgetattr(terminal, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);
    // Whatever the terminal showed, the secret was not among it.
    fcntl(controller, F_SETFL, O_NONBLOCK);
    // With the non-blocking flag set, a read with nothing echoed returns -1 at once instead of
    // waiting; that size is turned into an empty text below.
    char shown[256];
    const auto size = read(controller, shown, sizeof shown);
    EXPECT_EQ(std::string(shown, size > 0 ? std::size_t(size) : 0).find("hidden"),
              std::string::npos);
    close(controller);
    close(terminal);
}

}  // namespace
}  // namespace quintarrow
