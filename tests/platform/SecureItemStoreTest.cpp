/*
 * Runs one set of matching rules against several secret stores, then checks how a store is chosen
 * from the environment. The parameterised fixture creates the backend named by its parameter and
 * gives each test a service name of its own, which its query and item helpers put into every
 * identity. Tests add items, then look them up or update them and compare status codes and whole
 * items. The Secret Service backend is skipped unless an environment variable asks for it, and its
 * behaviour without a bus is probed in a child process.
 */
#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/FileSecureItemStore.h"
#include "platform/SecretServiceItemStore.h"
#include "platform/SecureItemStore.h"
#include "support/InMemorySecureItemStore.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

namespace status = secure_item_status;
using Bytes = std::vector<std::uint8_t>;

/// Set by scripts/with-secret-service, which runs the tests on a private D-Bus session with a
/// throwaway keyring; without it the tests never touch the user's own keyring.
bool secretServiceRequested() {
    // getenv gives null for an unset variable, so the pointer is tested before the comparison.
    // Values other than exactly "1" count as no.
    const char* value = std::getenv("QUINTARROW_TEST_SECRET_SERVICE");
    return value && std::string_view(value) == "1";
}

// The random UUID keeps names apart between processes too, not just within one run.
std::string uniqueName() {
    return "test." + boost::uuids::to_string(boost::uuids::random_generator()());
}

// The same matching rules on every backend: the fake of the unit tests, the file store, and
// the Secret Service (run against a real gnome-keyring by scripts/test).
class SecureItemStoreContract : public ::testing::TestWithParam<std::string> {
protected:
    // A fatal failure or a skip in here keeps the test body from running, so the bodies can use
    // m_store without checking it.
    void SetUp() override {
        const std::string& backend = GetParam();
        if (backend == "memory") {
            m_store = std::make_unique<test::InMemorySecureItemStore>();
        } else if (backend == "file") {
            m_store = std::make_unique<FileSecureItemStore>(m_folder.path() / "secrets.json");
        } else {
            // Comes before the store is created, so a skipped case makes no call to the service.
            if (!secretServiceRequested()) {
                GTEST_SKIP()
                    << "the Secret Service tests run only under scripts/with-secret-service"
                       " (its own D-Bus session and keyring), so that no user keyring "
                       "is touched";
            }
            // The lookup is only a probe. Nothing is stored under the new service name, so
            // itemNotFound is a good answer here; notAvailable alone stops the test.
            m_store = std::make_unique<SecretServiceItemStore>();
            ASSERT_NE(m_store->copyMatching(query(std::nullopt), false).status,
                      status::notAvailable)
                << "no Secret Service answers on the test session bus";
        }
    }

    // Every case uses a service of its own, so that cases running side by side against the
    // same keyring never see each other's items.
    SecureItemQuery query(std::optional<std::string> group, std::string account = "pairingCode") {
        // An empty group means two things: a lookup or update then matches items of any group,
        // while add takes it as the identity of an item without a group.
        return {SecureItemClass::genericPassword, m_service, std::move(account), std::move(group)};
    }

    SecureItem item(std::optional<std::string> group, Bytes value,
                    std::string_view accessibility = accessibleAfterFirstUnlock) {
        // Uses the default account of query, so items made here differ only in group, value and
        // accessibility.
        return {query(std::move(group)), std::string(accessibility), std::move(value)};
    }

    // Also checks on each call that an item comes back exactly when the status is success. Without
    // a match the result is empty.
    std::optional<SecureItem> copy(const SecureItemQuery& q) {
        SecureItemMatch match = m_store->copyMatching(q, true);
        EXPECT_EQ(match.status == status::success, match.item.has_value());
        return match.item;
    }

    // Declared before m_store and therefore destroyed after it, so the file store is gone before
    // its folder is removed.
    test::TemporaryFolder m_folder;
    std::string m_service = uniqueName();
    std::unique_ptr<SecureItemStore> m_store;
};

TEST_P(SecureItemStoreContract, KeepsTheIdentityAccessibilityAndAnyValueBytes) {
    // The zero bytes at both ends would be lost by a store that treats values as C strings, and
    // 0xFF, 0x80 and 0xC0 do not form valid UTF-8.
    const SecureItem stored = item("T.app.shared", {0x00, 0xFF, 0x80, 0xC0, 'a', 0x00});
    ASSERT_EQ(m_store->add(stored), status::success);
    EXPECT_EQ(copy(query("T.app.shared")), stored);

    // With false as the second argument only the status is given, even though the item exists.
    const SecureItemMatch existence = m_store->copyMatching(query("T.app.shared"), false);
    EXPECT_EQ(existence.status, status::success);
    EXPECT_FALSE(existence.item.has_value());

    // An empty value is still an item: it must be found and come back with no bytes, not be
    // reported as missing.
    const SecureItem empty{
        query(std::nullopt, "relayToken"), std::string(accessibleWhenUnlocked), {}};
    ASSERT_EQ(m_store->add(empty), status::success);
    EXPECT_EQ(copy(query(std::nullopt, "relayToken")), empty);
    // Adding another account of the same service must leave the first item as it was.
    EXPECT_EQ(copy(query("T.app.shared")), stored);
}

TEST_P(SecureItemStoreContract, MatchesAGroupOnlyWhenTheQueryNamesOne) {
    ASSERT_EQ(m_store->add(item("A.group", {'a'})), status::success);

    // The query names no group, so the item in A.group matches.
    EXPECT_EQ(copy(query(std::nullopt))->value, Bytes{'a'});
    EXPECT_EQ(copy(query("A.group"))->value, Bytes{'a'});
    EXPECT_EQ(m_store->copyMatching(query("B.group"), true).status, status::itemNotFound);

    // Accepted although a query without a group already finds the item in A.group: add compares
    // the group exactly, whereas a lookup treats an absent group as a wildcard.
    ASSERT_EQ(m_store->add(item(std::nullopt, {'n'})), status::success);
    EXPECT_EQ(copy(query("A.group"))->value, Bytes{'a'});
    // The item without a group does not stand in for a group that has no item.
    EXPECT_EQ(m_store->copyMatching(query("B.group"), false).status, status::itemNotFound);

    // Account and service are compared in every query; leaving out the group does not loosen them.
    SecureItemQuery otherAccount = query(std::nullopt, "relayToken");
    EXPECT_EQ(m_store->copyMatching(otherAccount, false).status, status::itemNotFound);
    SecureItemQuery otherService = query(std::nullopt);
    otherService.service = uniqueName();
    EXPECT_EQ(m_store->copyMatching(otherService, false).status, status::itemNotFound);
}

TEST_P(SecureItemStoreContract, AddRefusesAnIdentityThatIsTaken) {
    ASSERT_EQ(m_store->add(item("A.group", {'1'})), status::success);
    // Value and accessibility both differ from the stored item, yet the add is refused, so neither
    // is part of the identity. The next check compares the whole item to show that nothing was
    // overwritten.
    EXPECT_EQ(m_store->add(item("A.group", {'2'}, accessibleWhenUnlocked)), status::duplicateItem);
    EXPECT_EQ(copy(query("A.group")), item("A.group", {'1'}));

    // Another group, or no group at all, is another identity.
    EXPECT_EQ(m_store->add(item("B.group", {'3'})), status::success);
    EXPECT_EQ(m_store->add(item(std::nullopt, {'4'})), status::success);
    // The absent group is an identity like any other, so it can be taken only once.
    EXPECT_EQ(m_store->add(item(std::nullopt, {'5'})), status::duplicateItem);
    EXPECT_EQ(copy(query("B.group"))->value, Bytes{'3'});
}

TEST_P(SecureItemStoreContract, UpdateChangesOnlyTheValueOfEveryMatch) {
    // Stored with the accessibility that is not the helper's default, so an update that reset it
    // would be noticed.
    ASSERT_EQ(m_store->add(item("A.group", {'a'}, accessibleWhenUnlocked)), status::success);
    ASSERT_EQ(m_store->add(item("B.group", {'b'})), status::success);

    // The value grows from one byte to three and contains a zero byte. B.group must keep its own
    // value.
    EXPECT_EQ(m_store->update(query("A.group"), Bytes{'n', 0x00, 0xFE}), status::success);
    EXPECT_EQ(copy(query("A.group")), item("A.group", {'n', 0x00, 0xFE}, accessibleWhenUnlocked));
    EXPECT_EQ(copy(query("B.group"))->value, Bytes{'b'});

    // An update without a match is reported as itemNotFound, both for an unknown group and for an
    // unknown account.
    EXPECT_EQ(m_store->update(query("C.group"), Bytes{'c'}), status::itemNotFound);
    EXPECT_EQ(m_store->update(query(std::nullopt, "relayToken"), Bytes{'c'}), status::itemNotFound);

    // Without a group the query matches both items, so one call gives both the value 'e' while
    // each keeps its own accessibility.
    EXPECT_EQ(m_store->update(query(std::nullopt), Bytes{'e'}), status::success);
    EXPECT_EQ(copy(query("A.group")), item("A.group", {'e'}, accessibleWhenUnlocked));
    EXPECT_EQ(copy(query("B.group")), item("B.group", {'e'}));
}

TEST_P(SecureItemStoreContract, RefusesTextsThatCannotBeStored) {
    // 0xFF cannot occur in UTF-8. The second text is built with its length because the constructor
    // would otherwise stop at the zero byte and leave a valid "a".
    for (const std::string& bad : {std::string("\xFF"), std::string("a\0b", 3)}) {
        SecureItemQuery q = query("A.group");
        q.account = bad;
        // A lookup must answer param too, not itemNotFound, so that a text that cannot be stored
        // is told apart from an absent item.
        EXPECT_EQ(m_store->copyMatching(q, true).status, status::param);
        EXPECT_EQ(m_store->add(SecureItem{q, std::string(accessibleAfterFirstUnlock), {'x'}}),
                  status::param);
        EXPECT_EQ(m_store->update(q, Bytes{'x'}), status::param);
    }
    // The refusals leave the store usable for a valid account.
    EXPECT_EQ(m_store->add(item("A.group", {'x'})), status::success);
}

// Each string selects the branch in SetUp and also becomes the end of the test's name, so it must
// be unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, SecureItemStoreContract,
                         ::testing::Values("memory", "file", "secretService"),
                         [](const auto& backend) { return backend.param; });

/// Exits with 0 when every operation on a session bus that does not exist gives `notAvailable`.
[[noreturn]] void probeUnreachableService() {
    // Nothing can ever be created under /proc/self, so no bus can listen there.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/proc/self/quintarrow-no-bus", 1);
    // Created after the address is set, so that its connection attempt already uses that address.
    SecretServiceItemStore store;
    const SecureItemQuery q{SecureItemClass::genericPassword, "s", "pairingCode", {}};
    const SecureItemMatch match = store.copyMatching(q, true);
    // Evaluated from left to right and stopped at the first mismatch; any other status in lookup,
    // add or update leads to exit code 1.
    const bool ok =
        match.status == status::notAvailable && !match.item &&
        store.add({q, std::string(accessibleAfterFirstUnlock), {'x'}}) == status::notAvailable &&
        store.update(q, Bytes{'x'}) == status::notAvailable;
    std::exit(ok ? 0 : 1);
}

TEST(SecretServiceItemStore, ReportsAnUnreachableServiceAsNotAvailable) {
    // In a process of its own: libsecret connects to the session bus once per process. The
    // child runs this body again and leaves by exit, so it must create nothing to clean up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(probeUnreachableService(), ::testing::ExitedWithCode(0), "");
}

TEST(SecureItemStoreChoice, FollowsQuintarrowSecretStore) {
    {
        // Each choice has a block of its own, so one override ends before the next begins.
        test::ScopedEnvironmentVariable unset("QUINTARROW_SECRET_STORE", std::nullopt);
        EXPECT_NE(dynamic_cast<SecretServiceItemStore*>(SecureItemStore::fromEnvironment().get()),
                  nullptr);
    }
    {
        test::ScopedEnvironmentVariable named("QUINTARROW_SECRET_STORE", "secret-service");
        EXPECT_NE(dynamic_cast<SecretServiceItemStore*>(SecureItemStore::fromEnvironment().get()),
                  nullptr);
    }
    {
        test::ScopedEnvironmentVariable file("QUINTARROW_SECRET_STORE", "file:/srv/q/secrets.json");
        // Kept in a variable because fileStore points into it and is used after this statement.
        const auto store = SecureItemStore::fromEnvironment();
        const auto* fileStore = dynamic_cast<FileSecureItemStore*>(store.get());
        ASSERT_NE(fileStore, nullptr);
        // The path is what follows "file:", taken unchanged.
        EXPECT_EQ(fileStore->path(), "/srv/q/secrets.json");
    }
}

TEST(SecureItemStoreChoice, RefusesAnythingElseWithoutFallingBack) {
    // These stand for an empty path, an unknown name, wrong case, a trailing space and the name
    // this test file uses for its fake.
    for (const char* value : {"file:", "keyring", "File:/x", "secret-service ", "memory"}) {
        test::ScopedEnvironmentVariable choice("QUINTARROW_SECRET_STORE", value);
        try {
            SecureItemStore::fromEnvironment();
            ADD_FAILURE() << value;
        } catch (const std::runtime_error& error) {
            // The message must name the variable, so that the reader learns which setting to
            // correct.
            EXPECT_NE(std::string_view(error.what()).find("QUINTARROW_SECRET_STORE"),
                      std::string_view::npos)
                << error.what();
        }
    }
}

}  // namespace
}  // namespace quintarrow
