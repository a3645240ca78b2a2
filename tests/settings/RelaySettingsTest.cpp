/*
 * Checks how resolveRelaySettings turns stored preferences and two keychain secrets into
 * RelaySettings, or throws a ShareError of kind notConfigured. The fixture keeps the preferences
 * in a temporary configuration folder and the secrets in an in-memory store. Tests usually set up
 * a complete configuration and then spoil one part. They also fix the order of the work: the relay
 * URL is judged before any secret is read, and the pairing code is read before the token. Call
 * counts and copies into the shared group make that order visible.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "platform/FileSecureItemStore.h"
#include "platform/PreferenceSuite.h"
#include "settings/RelaySettings.h"
#include "settings/ShareError.h"
#include "support/InMemorySecureItemStore.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

namespace json = boost::json;

const std::string sharedGroup = "TEAMID1234.app.quintarrow.Quintarrow.shared";
const std::string otherGroup = "TEAMID1234.app.quintarrow.Quintarrow";
constexpr std::string_view suite = "group.test.suite";

class RelaySettingsTest : public ::testing::Test {
protected:
    // The configuration folder must be redirected before the first preference is written, or the
    // tests would write into the user's own settings. The information file names the shared group,
    // so reading a secret from another group makes a copy that tests can look for.
    void SetUp() override {
        m_config.setEnvironment("XDG_CONFIG_HOME");
        std::ofstream(m_info) << R"({"QuintarrowKeychainAccessGroup":")" << sharedGroup << "\"}";
    }

    void setPreference(std::string_view key, json::value value) {
        PreferenceSuite::write(suite, key, std::move(value));
    }

    // Secrets go into the shared group unless a test says otherwise; passing otherGroup is how a
    // test provokes a copy.
    void putSecret(std::string account, std::string_view value,
                   std::optional<std::string> group = sharedGroup) {
        m_store.put(std::string(AppIdentifier), std::move(account), std::move(group), value);
    }

    // Sets all that resolving needs and leaves the device identifier and name unset, since those
    // have fallbacks.
    void configure(std::string_view url = "wss://relay.example") {
        setPreference("relayURL", json::string(url));
        putSecret("pairingCode", "code");
        putSecret("relayToken", "token");
    }

    RelaySettings resolve() { return resolveRelaySettings(m_keychain, suite); }

    // Only a ShareError is caught, so another exception escapes and fails the test. An unexpected
    // success is recorded without stopping, so the remaining URLs of a loop are still tried.
    void expectNotConfigured(const std::string& what) {
        try {
            resolve();
            ADD_FAILURE() << what << ": resolved";
        } catch (const ShareError& error) {
            EXPECT_EQ(error.kind(), ShareError::Kind::notConfigured) << what;
        }
    }

    // Asks the store directly and not through the keychain, because a keychain read could make the
    // very copy being looked for.
    bool inSharedGroup(const std::string& account) const {
        return m_store.find({SecureItemClass::genericPassword, std::string(AppIdentifier), account,
                             sharedGroup}) != nullptr;
    }

    test::TemporaryFolder m_config;
    std::filesystem::path m_info = m_config.path() / "Info.json";
    test::InMemorySecureItemStore m_store;
    KeychainStore m_keychain{m_store, BundleInformation(m_info)};
};

TEST_F(RelaySettingsTest, AcceptsWssAnywhereAndWsOnlyToLoopbackNames) {
    const char* accepted[] = {
        "ws://localhost:8080",
        "ws://localhost",
        "ws://127.0.0.1/relay/path",
        "ws://[::1]:9000",
        "ws://[::1]/x?y=1",
        "wss://relay.example.com:443/a/b?x=1",
        "wss://10.0.0.5",
        "wss://[2001:db8::1]:8443/x",
        "wss://relay.example:65535",
        // Names that merely start like an IPv4 address are names.
        "wss://127.0.0.1.example:9999/",
        "wss://192.168.0.1.example.com/",
    };
    configure();
    for (const char* url : accepted) {
        setPreference("relayURL", json::string(url));
        EXPECT_EQ(resolve().relayURL.buffer(), url);
    }
}

TEST_F(RelaySettingsTest, RefusesEveryOtherURLBeforeTouchingTheKeychain) {
    // Scheme and loopback host are compared as written: capitals are refused, and so is the long
    // spelling of ::1, though it is the same address. Ports must lie between 1 and 65535;
    // 4294967296 is 2 to the power 32, which would wrap to 0 in 32 bits.
    const char* refused[] = {
        "WS://localhost",
        "Ws://localhost",
        "WSS://relay.example",
        "wsS://relay.example",
        "ws://LOCALHOST",
        "ws://Localhost:8080",
        "ws://localhost.",
        "ws://relay.example.com",
        "ws://192.168.1.10",
        "ws://127.0.0.2",
        "ws://[0:0:0:0:0:0:0:1]",
        "ws://[::2]",
        "ws:/localhost",
        "ws:",
        " wss://relay.example",
        "wss ://relay.example",
        "http://localhost",
        "https://relay.example",
        "relay.example.com",
        "//relay.example",
        "",
        "ws://[::1",
        "wss://relay.example:65536",
        "wss://relay.example:99999",
        "ws://localhost:4294967296",
        // No host or no usable port: the relay client could not connect.
        "wss:",
        "wss:///no-host",
        "wss://h:0/",
        "ws://localhost:/",
        "wss://[::1]:0/",
        "wss://a%00b/",
        // The URL parser reads the IPv4-looking start of these names as the host (upstream
        // Boost.URL issues 755 and 770); they are names, not loopback addresses.
        "ws://127.0.0.1.evil.example:9999/",
        "ws://127.0.0.1.evil.example/",
        "ws://127.0.0.1./",
        "ws://127.0.0.1a/",
        "ws://127.0.0.1%2e/",
        "ws://user@127.0.0.1.evil.example:1/p",
        "ws://127.0.0.1:80.evil/",
    };
    // Both secrets are in place, so a refusal can come only from the URL.
    configure();
    const int callsBefore = m_store.calls();
    for (const char* url : refused) {
        setPreference("relayURL", json::string(url));
        expectNotConfigured(url);
    }
    // An unchanged count shows that no refused URL led to a lookup, and so none to a copy either.
    EXPECT_EQ(m_store.calls(), callsBefore);
}

TEST_F(RelaySettingsTest, NeedsTheSuiteAndATextRelayURL) {
    // With the secrets there from the start, each failure below comes from the preferences.
    putSecret("pairingCode", "code");
    putSecret("relayToken", "token");
    expectNotConfigured("no suite");
    // Writing another key brings the suite into being, which separates a missing suite from a
    // missing relayURL.
    setPreference("deviceName", "Desk");
    expectNotConfigured("no relayURL");
    setPreference("relayURL", true);
    expectNotConfigured("relayURL not text");
    setPreference("relayURL", 443);
    expectNotConfigured("relayURL a number");
    // Putting items in does not count as a call, so zero means that the resolver never asked for a
    // secret.
    EXPECT_EQ(m_store.calls(), 0);
}

TEST_F(RelaySettingsTest, PassesTheSecretsAndDeviceValuesAsStored) {
    configure("wss://relay.example/room");
    // Drops the plain secrets from configure, so that only the ones with white space remain; they
    // must come back untrimmed.
    m_store.items.clear();
    putSecret("pairingCode", " code \n");
    putSecret("relayToken", "\ttoken ");
    setPreference("deviceID", "desk-1");
    setPreference("deviceName", " Desk ");
    const RelaySettings settings = resolve();
    EXPECT_EQ(settings.relayURL.buffer(), "wss://relay.example/room");
    EXPECT_EQ(settings.pairingCode, " code \n");
    EXPECT_EQ(settings.relayToken, "\ttoken ");
    EXPECT_EQ(settings.deviceID, "desk-1");
    EXPECT_EQ(settings.deviceName, " Desk ");

    // An empty name counts as set and is kept; it does not fall back to the machine's name.
    setPreference("deviceName", "");
    EXPECT_EQ(resolve().deviceName, "");
    // A relay refuses a device without an identifier, so a send refuses it first.
    setPreference("deviceID", "");
    expectNotConfigured("empty device identifier");
}

TEST_F(RelaySettingsTest, NeedsBothSecretsButNotANonEmptyPairingCode) {
    setPreference("relayURL", "wss://relay.example");
    // The token sits outside the shared group on purpose: looking it up would copy it there, so
    // the missing copy proves that the resolver stopped at the pairing code.
    putSecret("relayToken", "token", otherGroup);
    expectNotConfigured("no pairing code");
    EXPECT_FALSE(inSharedGroup("relayToken")) << "the token is looked up only after the code";

    putSecret("pairingCode", "");
    EXPECT_EQ(resolve().pairingCode, "");

    // The successful resolve above copied the token into the shared group, so the store is emptied
    // before an empty token is tried.
    m_store.items.clear();
    putSecret("pairingCode", "code");
    putSecret("relayToken", "");
    expectNotConfigured("empty token");
}

TEST_F(RelaySettingsTest, CopiesThePairingCodeEvenWhenTheTokenIsMissing) {
    setPreference("relayURL", "ws://127.0.0.1:8080");
    putSecret("pairingCode", "code", otherGroup);
    // The failure comes only after the pairing code was read, and the copy made by that read is
    // not undone.
    expectNotConfigured("no token");
    EXPECT_TRUE(inSharedGroup("pairingCode"));
}

TEST_F(RelaySettingsTest, MakesUpAFreshDeviceIdentifierAndNameWhenUnset) {
    test::TemporaryFolder machine;
    // The name is expected without the quotes that surround it in the file.
    std::ofstream(machine.path() / "machine-info") << "PRETTY_HOSTNAME=\"Anna’s laptop\"\n";
    test::ScopedEnvironmentVariable info("QUINTARROW_MACHINE_INFO",
                                         (machine.path() / "machine-info").string());
    configure();
    // Resolves twice because a made-up identifier is not kept: each call without a stored deviceID
    // gives another one.
    const RelaySettings first = resolve();
    const RelaySettings second = resolve();
    // The whole identifier must match: the prefix, then lower-case hexadecimal groups of 8, 4, 4,
    // 4 and 12 digits.
    const std::regex form("mac-share-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first.deviceID, form)) << first.deviceID;
    EXPECT_TRUE(std::regex_match(second.deviceID, form)) << second.deviceID;
    EXPECT_NE(first.deviceID, second.deviceID);
    EXPECT_EQ(first.deviceName, "Anna’s laptop");
    EXPECT_FALSE(PreferenceSuite::open(suite)->string("deviceID").has_value()) << "not stored";
}

TEST(RelaySettingsFromEnvironment, UsesTheChosenStoreAndTheApplicationGroup) {
    test::TemporaryFolder folder;
    // Keeps the preferences written below inside the temporary folder; the resolver finds them
    // through the same variable.
    folder.setEnvironment("XDG_CONFIG_HOME");
    const std::filesystem::path secrets = folder.path() / "secrets" / "secrets.json";
    test::ScopedEnvironmentVariable store("QUINTARROW_SECRET_STORE", "file:" + secrets.string());
    test::ScopedEnvironmentVariable info("QUINTARROW_INFO", std::nullopt);

    PreferenceSuite::write(AppGroupIdentifier, "relayURL", "wss://relay.example");
    FileSecureItemStore file(secrets);
    const KeychainStore keychain(file, BundleInformation::main());
    // One secret is written without a group and one into the shared group, so resolving has to
    // copy the first and can read the second where it is.
    keychain.write("code", "pairingCode", std::nullopt);
    keychain.write("token", "relayToken", keychain.sharedAccessGroup());

    const RelaySettings settings = resolveRelaySettings();
    EXPECT_EQ(settings.pairingCode, "code");
    EXPECT_EQ(settings.relayToken, "token");
    // The copy was made by the resolver through its own store, so seeing it here shows that both
    // work on the same file.
    EXPECT_EQ(keychain.read("pairingCode", keychain.sharedAccessGroup()), "code") << "migrated";

    // Hides the earlier value until the end of the test. A store name that is not understood is an
    // error and does not fall back to some default store.
    test::ScopedEnvironmentVariable wrong("QUINTARROW_SECRET_STORE", "plain");
    EXPECT_THROW(resolveRelaySettings(), std::runtime_error);
}

}  // namespace
}  // namespace quintarrow
