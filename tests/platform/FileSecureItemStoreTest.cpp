/*
 * Exercises FileSecureItemStore against real files: permissions, replacement on change, value
 * encoding and the handling of damaged content. The tests change items through the store, then
 * inspect or overwrite the file behind its back with contents, replace and statOf. Since the store
 * keeps its state in that file, a second store on the same path must see the same items, and a
 * file it cannot decode must block changes instead of being overwritten.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/FileSecureItemStore.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

namespace status = secure_item_status;
using Bytes = std::vector<std::uint8_t>;

// Items built here differ only in account and value, so the account alone tells them apart.
// Lookups use just the identity part, which is why they can pass empty bytes.
SecureItem item(std::string account, Bytes value) {
    return {{SecureItemClass::genericPassword, "app.quintarrow.Quintarrow", std::move(account),
             "T.app.quintarrow.Quintarrow.shared"},
            std::string(accessibleAfterFirstUnlock),
            std::move(value)};
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void replace(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The word struct is required in the return type because the function ::stat has the same name as
// the type.
struct stat statOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

class FileSecureItemStoreTest : public ::testing::Test {
protected:
    test::TemporaryFolder m_folder;
    // Members are initialised in declaration order: the folder must exist before the path is
    // formed, and the path before the store takes it.
    std::filesystem::path m_file = m_folder.path() / "secrets.json";
    FileSecureItemStore m_store{m_file};
};

TEST_F(FileSecureItemStoreTest, CreatesAPrivateFileInPrivateFolders) {
    const std::filesystem::path file = m_folder.path() / "a" / "b" / "secrets.json";
    FileSecureItemStore store(file);
    EXPECT_EQ(store.copyMatching(item("k", {}).identity, false).status, status::itemNotFound);
    EXPECT_FALSE(std::filesystem::exists(m_folder.path() / "a")) << "a lookup creates nothing";

    ASSERT_EQ(store.add(item("k", {'v'})), status::success);
    // The mask drops the file type bits and keeps the permission bits, including setuid, setgid
    // and sticky. Both newly created levels must be closed to group and others, not just the
    // innermost.
    EXPECT_EQ(statOf(m_folder.path() / "a").st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(m_folder.path() / "a" / "b").st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(statOf(file).st_mode));
}

TEST_F(FileSecureItemStoreTest, ReplacesTheWholeFileOnEveryChange) {
    ASSERT_EQ(m_store.add(item("one", {'1'})), status::success);
    const std::string first = contents(m_file);
    const ino_t firstInode = statOf(m_file).st_ino;
    // A crash between writing and renaming leaves a temporary file; it is never read.
    replace(m_folder.path() / "secrets.json.tmp-AbCdEf", "{\"items\":[");

    ASSERT_EQ(m_store.add(item("two", {'2'})), status::success);
    // The old file still exists while its replacement is being written, so the two cannot share an
    // inode. An equal number would mean the file was changed in place, where a crash could leave
    // it half written.
    EXPECT_NE(statOf(m_file).st_ino, firstInode) << "renamed over, not rewritten in place";
    EXPECT_EQ(statOf(m_file).st_mode & 07777, 0600u);
    ASSERT_EQ(m_store.update(item("one", {}).identity, Bytes{'u'}), status::success);

    // A fresh store has nothing but the file to go by, so this shows that the update reached the
    // disk and left the other item alone.
    FileSecureItemStore reopened(m_file);
    EXPECT_EQ(reopened.copyMatching(item("one", {}).identity, true).item, item("one", {'u'}));
    EXPECT_EQ(reopened.copyMatching(item("two", {}).identity, true).item, item("two", {'2'}));

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order. The list shows that the store's own temporary
    // files are gone, while the lock file and the planted leftover stay.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"secrets.json", "secrets.json.lock",
                                               "secrets.json.tmp-AbCdEf"}));
    EXPECT_NE(contents(m_file), first);
}

TEST_F(FileSecureItemStoreTest, StoresValueBytesAsBase64Url) {
    ASSERT_EQ(m_store.add(item("k", {0xFB, 0xFF, 0x00})), status::success);
    // The bits of FB FF 00 split into the six-bit values 62, 63, 60 and 0, which are "-", "_", "8"
    // and "A" in the URL alphabet. Standard Base64 would give "+/8A", so these bytes tell the two
    // apart.
    EXPECT_NE(contents(m_file).find("\"value\":\"-_8A\""), std::string::npos) << contents(m_file);
}

TEST_F(FileSecureItemStoreTest, ADamagedFileReadsAsNoItemsAndIsNeverReplaced) {
    ASSERT_EQ(m_store.add(item("k", {'v'})), status::success);
    const std::string valid = contents(m_file);

    // The rows go from broken JSON through a wrong overall shape to single bad fields: an
    // undecodable value, a missing "accessible", an unknown class and a group that is not text.
    // One bad item is enough to make the whole file unreadable.
    const std::string damaged[] = {
        "",
        valid.substr(0, valid.size() / 2),
        "not json",
        "[]",
        R"({"items":{}})",
        R"({"items":[{"class":"genericPassword","service":"s","account":"a",)"
        R"("accessible":"afterFirstUnlock","value":"not base64url!"}]})",
        // A letter outside the alphabet that libsodium's decoder would take for one inside.
        "{\"items\":[{\"class\":\"genericPassword\",\"service\":\"s\",\"account\":\"a\","
        "\"accessible\":\"afterFirstUnlock\",\"value\":\"QUF\xc3\x9eQQ\"}]}",
        R"({"items":[{"class":"genericPassword","service":"s","account":"a","value":""}]})",
        R"({"items":[{"class":"internetPassword","service":"s","account":"a",)"
        R"("accessible":"afterFirstUnlock","value":""}]})",
        R"({"items":[{"class":"genericPassword","service":"s","account":"a","accessGroup":7,)"
        R"("accessible":"afterFirstUnlock","value":""}]})",
    };
    for (const std::string& text : damaged) {
        replace(m_file, text);
        const SecureItemMatch match = m_store.copyMatching(item("k", {}).identity, true);
        // The status differs from itemNotFound, so a caller can tell a damaged file from an absent
        // item.
        EXPECT_EQ(match.status, status::decode) << text;
        EXPECT_FALSE(match.item.has_value()) << text;

        // A change would have to write the whole file anew from items that could not be read,
        // losing what might still be recovered, so add and update must both refuse.
        EXPECT_EQ(m_store.add(item("new", {'n'})), status::decode) << text;
        EXPECT_EQ(m_store.update(item("k", {}).identity, Bytes{'u'}), status::decode) << text;
        EXPECT_EQ(contents(m_file), text) << "left for recovery";
    }
}

}  // namespace
}  // namespace quintarrow
