/*
 * Checks how KeychainStore chooses an access group, reads secrets and writes them, against an
 * in-memory item store that counts calls and can be told to fail. A test usually writes the access
 * group into an information file, puts items into the store and then calls the keychain. It judges
 * the result by the returned text, by the items left in the store and by the call counts. Reading
 * a secret can itself write, because a secret found in another group is copied into the shared
 * one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/AppIdentifiers.h"
#include "settings/KeychainStore.h"
#include "support/InMemorySecureItemStore.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

namespace status = secure_item_status;
using Bytes = std::vector<std::uint8_t>;

// The two groups differ only in the .shared ending, which is what makes the first one usable as
// the shared group.
const std::string sharedGroup = "TEAMID1234.app.quintarrow.Quintarrow.shared";
const std::string otherGroup = "TEAMID1234.app.quintarrow.Quintarrow";

// Class and service are fixed here, so a test names an item by account and group alone, and finds
// only items stored under AppIdentifier.
SecureItemQuery identity(std::string account, std::optional<std::string> group) {
    return {SecureItemClass::genericPassword, std::string(AppIdentifier), std::move(account),
            std::move(group)};
}

// The members are built in the order they are declared: the folder gives the path, and the
// keychain needs both the path and the store. The information file does not exist yet when the
// keychain is built, so a test may write or change it later and still use the same m_keychain.
class KeychainStoreTest : public ::testing::Test {
protected:
    /// Writes the information dictionary with `value` (JSON text) as the access group.
    void setAccessGroup(const std::string& jsonValue) {
        // The value goes in unquoted, so a test can also pass a number, an array or null, and must
        // bring the quotes for a string. The temporary stream closes at the end of the statement,
        // so the text is on disk before the keychain looks.
        std::ofstream(m_info, std::ios::trunc)
            << R"({"QuintarrowKeychainAccessGroup":)" << jsonValue << "}";
    }

    // Counts attempts and not successes: an add that the store was told to fail still raises
    // addCalls.
    int writes() const { return m_store.addCalls + m_store.updateCalls; }

    test::TemporaryFolder m_folder;
    std::filesystem::path m_info = m_folder.path() / "Info.json";
    test::InMemorySecureItemStore m_store;
    KeychainStore m_keychain{m_store, BundleInformation(m_info)};
};

TEST_F(KeychainStoreTest, TakesTheSharedGroupOnlyWithTheRequiredEnding) {
    // White space around the group is trimmed, Unicode spaces included, and the rest must end in
    // .app.quintarrow.Quintarrow.shared with exactly that case and the leading dot. Nothing need
    // stand before the dot, so the bare ending is accepted. A $( left anywhere means an unexpanded
    // build variable and gives no group, even where the ending is right. Values that are not text
    // give no group either.
    const struct {
        const char* json;
        std::optional<std::string> group;
    } cases[] = {
        {R"("TEAMID1234.app.quintarrow.Quintarrow.shared")", sharedGroup},
        {R"("  TEAMID1234.app.quintarrow.Quintarrow.shared\n")", sharedGroup},
        {"\"\\t\u00A0\u3000TEAMID1234.app.quintarrow.Quintarrow.shared\u2028\\r\"", sharedGroup},
        {R"(".app.quintarrow.Quintarrow.shared")", ".app.quintarrow.Quintarrow.shared"},
        {R"("$(TeamIdentifierPrefix)app.quintarrow.Quintarrow.shared")", std::nullopt},
        {R"("TEAM.$(X).app.quintarrow.Quintarrow.shared")", std::nullopt},
        {R"("TEAMID1234.app.quintarrow.quintarrow.shared")", std::nullopt},
        {R"("TEAMID1234.app.quintarrow.Quintarrow.Shared")", std::nullopt},
        {R"("TEAMID1234.app.quintarrow.Quintarrow")", std::nullopt},
        {R"("app.quintarrow.Quintarrow.shared")", std::nullopt},
        {R"("TEAMID1234.app.quintarrow.Quintarrow.shared x")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("  \n ")", std::nullopt},
        {"42", std::nullopt},
        {R"(["TEAMID1234.app.quintarrow.Quintarrow.shared"])", std::nullopt},
        {"null", std::nullopt},
    };
    // One keychain serves all the cases, so this also requires the file to be read again on each
    // call and not remembered.
    for (const auto& c : cases) {
        setAccessGroup(c.json);
        EXPECT_EQ(m_keychain.sharedAccessGroup(), c.group) << c.json;
    }
    // A missing file and a dictionary without the key both mean no shared group; neither may
    // throw.
    std::filesystem::remove(m_info);
    EXPECT_EQ(m_keychain.sharedAccessGroup(), std::nullopt);
    std::ofstream(m_info) << "{}";
    EXPECT_EQ(m_keychain.sharedAccessGroup(), std::nullopt);
}

TEST_F(KeychainStoreTest, PrefersTheSharedGroupAndWritesNothing) {
    setAccessGroup("\"" + sharedGroup + "\"");
    // The stale value goes in first, so a lookup that took the first match in any group would
    // return it.
    m_store.put(std::string(AppIdentifier), "pairingCode", otherGroup, "old");
    m_store.put(std::string(AppIdentifier), "pairingCode", sharedGroup, "shared");
    EXPECT_EQ(m_keychain.secret("pairingCode"), "shared");
    EXPECT_EQ(writes(), 0);
}

TEST_F(KeychainStoreTest, CopiesASecretFoundElsewhereIntoTheSharedGroupOnce) {
    setAccessGroup("\"" + sharedGroup + "\"");
    // The source item has a different accessibility from the one expected below, which shows that
    // the copy gets its own and does not inherit it.
    m_store.put(std::string(AppIdentifier), "relayToken", otherGroup, "token", "whenUnlocked");

    EXPECT_EQ(m_keychain.secret("relayToken"), "token");
    const SecureItem* copy = m_store.find(identity("relayToken", sharedGroup));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->value, Bytes({'t', 'o', 'k', 'e', 'n'}));
    EXPECT_EQ(copy->accessibility, accessibleAfterFirstUnlock);
    EXPECT_NE(m_store.find(identity("relayToken", otherGroup)), nullptr) << "never deleted";

    // The second read finds the copy in the shared group, so it has nothing to add or update.
    const int writesBefore = writes();
    EXPECT_EQ(m_keychain.secret("relayToken"), "token");
    EXPECT_EQ(writes(), writesBefore);
}

TEST_F(KeychainStoreTest, WithoutASharedGroupReadsAnyGroupAndWritesNothing) {
    // This group lacks the .shared ending, so there is no shared group to prefer or to copy into.
    setAccessGroup(R"("TEAMID1234.app.quintarrow.Quintarrow")");
    m_store.put(std::string(AppIdentifier), "pairingCode", otherGroup, "code");
    EXPECT_EQ(m_keychain.secret("pairingCode"), "code");
    EXPECT_EQ(m_keychain.secret("relayToken"), std::nullopt);
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(m_store.items.size(), 1u);
}

TEST_F(KeychainStoreTest, IgnoresAFailedCopyAndTriesAgainNextTime) {
    setAccessGroup("\"" + sharedGroup + "\"");
    m_store.put(std::string(AppIdentifier), "pairingCode", otherGroup, "code");
    // Only the copy fails, not the read: the caller still gets the secret, and the one counted add
    // shows that the copy was tried.
    m_store.failAdd = -25308;
    EXPECT_EQ(m_keychain.secret("pairingCode"), "code");
    EXPECT_EQ(m_store.find(identity("pairingCode", sharedGroup)), nullptr);
    EXPECT_EQ(m_store.addCalls, 1);

    // A failed copy is not remembered, so the next read tries it again and now succeeds.
    m_store.failAdd.reset();
    EXPECT_EQ(m_keychain.secret("pairingCode"), "code");
    EXPECT_NE(m_store.find(identity("pairingCode", sharedGroup)), nullptr);
}

TEST_F(KeychainStoreTest, ReadsTheGroupItWasGivenOrAny) {
    m_store.put(std::string(AppIdentifier), "pairingCode", otherGroup, "code");
    // Same kind of item under another service: reading with no group widens the search to any
    // group, but not to any service.
    m_store.put("another.Service", "relayToken", std::nullopt, "foreign");
    EXPECT_EQ(m_keychain.read("pairingCode", std::nullopt), "code");
    EXPECT_EQ(m_keychain.read("pairingCode", otherGroup), "code");
    EXPECT_EQ(m_keychain.read("pairingCode", sharedGroup), std::nullopt);
    EXPECT_EQ(m_keychain.read("relayToken", std::nullopt), std::nullopt);

    // An error from the store while reading looks the same to the caller as a missing item.
    m_store.failCopy = -25291;
    EXPECT_EQ(m_keychain.read("pairingCode", std::nullopt), std::nullopt);
}

TEST_F(KeychainStoreTest, ReadsInvalidUtf8AsAbsent) {
    // A secret that is not valid UTF-8 is dropped whole; it is neither repaired nor cut at the bad
    // byte.
    const std::string invalid[] = {"\xFF",     "code\x80",     "\xC0\xAF",
                                   "\xE2\x82", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    for (const std::string& bytes : invalid) {
        // Each round starts from an empty store, so the only item under this account is the one
        // being tried.
        m_store.items.clear();
        m_store.put(std::string(AppIdentifier), "pairingCode", std::nullopt, bytes);
        EXPECT_EQ(m_keychain.secret("pairingCode"), std::nullopt);
    }
    // An empty secret is present and not absent. The length 3 is given because a string built from
    // the plain literal would end at the zero byte.
    const std::string valid[] = {"", "p\u00E4iring \u20AC\U0001D11E", std::string("a\0b", 3)};
    for (const std::string& text : valid) {
        m_store.items.clear();
        m_store.put(std::string(AppIdentifier), "pairingCode", std::nullopt, text);
        EXPECT_EQ(m_keychain.secret("pairingCode"), text);
    }
}

TEST_F(KeychainStoreTest, WriteAddsANewItemAfterFirstUnlockAndUpdatesOnlyTheValue) {
    m_keychain.write("fresh \u20AC", "pairingCode", sharedGroup);
    const SecureItem* added = m_store.find(identity("pairingCode", sharedGroup));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->accessibility, accessibleAfterFirstUnlock);
    EXPECT_EQ(std::string(added->value.begin(), added->value.end()), "fresh \u20AC");

    // The item exists already, so write must take the update path and leave its accessibility
    // alone; only the value changes.
    m_store.put(std::string(AppIdentifier), "relayToken", std::nullopt, "old", "whenUnlocked");
    m_keychain.write("new", "relayToken", std::nullopt);
    ASSERT_EQ(m_store.items.size(), 2u);
    EXPECT_EQ(m_store.items[1].value, Bytes({'n', 'e', 'w'}));
    EXPECT_EQ(m_store.items[1].accessibility, "whenUnlocked");
    EXPECT_EQ(m_store.updateCalls, 1);
}

TEST_F(KeychainStoreTest, WriteTriesTheAddWhenTheExistenceTestFailsAndThrowsItsStatus) {
    // The failure stays set for the whole test, so write can never learn that an item exists and
    // goes on to add. The first add succeeds because the group is empty, and the second meets the
    // item from the first.
    m_store.failCopy = -25308;
    m_keychain.write("code", "pairingCode", sharedGroup);
    EXPECT_NE(m_store.find(identity("pairingCode", sharedGroup)), nullptr);

    try {
        m_keychain.write("other", "pairingCode", sharedGroup);
        FAIL() << "the add of an existing item must fail";
    } catch (const OSStatusError& error) {
        EXPECT_EQ(error.code(), std::int64_t{-25299});
        EXPECT_STREQ(error.what(),
                     "The operation couldn\u2019t be completed. (OSStatus error -25299.)");
    }
    // The refused add must not turn into an update, so the first value stays.
    EXPECT_EQ(m_store.updateCalls, 0);
    EXPECT_EQ(m_store.items[0].value, Bytes({'c', 'o', 'd', 'e'}));
}

TEST_F(KeychainStoreTest, WriteThrowsTheStatusOfAFailedUpdate) {
    m_store.put(std::string(AppIdentifier), "pairingCode", sharedGroup, "old");
    // The existing item sends write to the update; its status is thrown as it is, and no add is
    // tried in its place.
    m_store.failUpdate = -61;
    try {
        m_keychain.write("new", "pairingCode", sharedGroup);
        FAIL() << "the update failed";
    } catch (const OSStatusError& error) {
        EXPECT_EQ(error.code(), -61);
    }
    EXPECT_EQ(m_store.addCalls, 0);
}

TEST(KeychainStoreInstalled, TheProjectInformationNamesAUsableSharedGroup) {
    test::ScopedEnvironmentVariable info("QUINTARROW_INFO", std::nullopt);
    test::InMemorySecureItemStore store;
    // Uses the program's own information and not a fixture file, so the group it names must itself
    // pass the ending rule, here with linux in front.
    const KeychainStore keychain(store, BundleInformation::main());
    EXPECT_EQ(keychain.sharedAccessGroup(), "linux.app.quintarrow.Quintarrow.shared");
}

}  // namespace
}  // namespace quintarrow
