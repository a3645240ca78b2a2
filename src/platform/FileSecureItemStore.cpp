/*
 * Keeps secure items as entries of a JSON document that is read whole and written whole. A lookup
 * loads the file and scans it without a lock, since a rename swaps the file in one step and a
 * reader sees either the old or the new content. `add` and `update` hand a small change function
 * to `modify`, which locks, loads, applies it and writes the result. Each step reports an
 * OSStatus, and the first that is not success ends the operation before the stored file is
 * replaced.
 */
#include "platform/FileSecureItemStore.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/FileDescriptor.h"

namespace quintarrow {
namespace {

namespace json = boost::json;
namespace status = secure_item_status;

constexpr std::string_view genericPasswordName = "genericPassword";
constexpr int base64Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// `items` counts only when `status` is success; the failing returns of `load` leave it empty, with
// no partial list.
struct Contents {
    OSStatus status = status::success;
    std::vector<SecureItem> items;
};

std::string encodeValue(const std::vector<std::uint8_t>& bytes) {
    // The length macro counts the terminating NUL: 5 bytes need 7 characters without padding, so
    // the buffer starts with 8 and is cut to 7 below.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), base64Variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), base64Variant);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::optional<std::vector<std::uint8_t>> decodeValue(std::string_view text) {
    // libsodium's decoder takes some bytes above 0x7f for letters of the alphabet, so a value
    // edited by hand could read as bytes it does not hold.
    const bool inAlphabet = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    if (!inAlphabet) return std::nullopt;
    // Room for the decoded bytes, rounded up: 7 characters give 7 * 3 / 4 + 1 = 6, of which 5 are
    // used. The extra byte also keeps the buffer from being empty for an empty text.
    std::vector<std::uint8_t> bytes(text.size() * 3 / 4 + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    // The decoder may stop early and still report success, so `end` must also have reached the end
    // of the text.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, base64Variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

// Null both for a missing key and for a value that is not a string, so callers need a single test.
const json::string* stringField(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

std::optional<SecureItem> decodeItem(const json::value& entry) {
    const json::object* object = entry.if_object();
    if (object == nullptr) return std::nullopt;
    const json::string* itemClass = stringField(*object, "class");
    const json::string* service = stringField(*object, "service");
    const json::string* account = stringField(*object, "account");
    const json::string* accessible = stringField(*object, "accessible");
    const json::string* value = stringField(*object, "value");
    if (!itemClass || *itemClass != genericPasswordName || !service || !account || !accessible ||
        !value) {
        return std::nullopt;
    }
    SecureItem item;
    item.identity.service = *service;
    item.identity.account = *account;
    // The group is optional: without the key it stays unset, which differs from an empty string. A
    // key with a value of another type makes the entry invalid instead of being dropped.
    if (const json::value* group = object->if_contains("accessGroup")) {
        if (!group->is_string()) return std::nullopt;
        item.identity.accessGroup = std::string(group->get_string());
    }
    item.accessibility = *accessible;
    auto bytes = decodeValue(*value);
    if (!bytes) return std::nullopt;
    item.value = std::move(*bytes);
    return item;
}

Contents load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing file is an empty store, which lets the first `add` create it; other open failures
    // must not look empty, or `modify` would write over the existing items.
    if (!in) return {errno == ENOENT ? status::success : status::io, {}};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {status::io, {}};

    boost::system::error_code error;
    const json::value document = json::parse(text.str(), error);
    // Each step turns a failure into null, so bad JSON, a root that is no object and a missing
    // "items" all end in the same `decode` status.
    const json::object* root = error ? nullptr : document.if_object();
    const json::value* items = root ? root->if_contains("items") : nullptr;
    if (items == nullptr || !items->is_array()) return {status::decode, {}};
    Contents contents;
    for (const json::value& entry : items->get_array()) {
        auto item = decodeItem(entry);
        // One bad entry fails the whole load. Skipping it would make the next change rewrite the
        // file without it.
        if (!item) return {status::decode, {}};
        contents.items.push_back(std::move(*item));
    }
    return contents;
}

std::string serialize(const std::vector<SecureItem>& items) {
    json::array array;
    for (const SecureItem& item : items) {
        json::object entry;
        entry["class"] = genericPasswordName;
        entry["service"] = item.identity.service;
        entry["account"] = item.identity.account;
        // Written only when set, so that `decodeItem` gives back the same identity, with an absent
        // group still absent.
        if (item.identity.accessGroup) entry["accessGroup"] = *item.identity.accessGroup;
        entry["accessible"] = item.accessibility;
        entry["value"] = encodeValue(item.value);
        array.push_back(std::move(entry));
    }
    return json::serialize(json::object{{"version", 1}, {"items", std::move(array)}}) + "\n";
}

/// Creates the missing folders of `folder` with mode 0700; existing ones are left as they are.
bool createFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return true;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    // Parents come first: with only /a present, /a/b/c recurses up to /a, then makes /a/b and
    // /a/b/c on the way back. The recursion ends at an existing folder or at the empty parent of a
    // relative path.
    if (!createFolders(folder.parent_path())) return false;
    // Another process may create the folder between the stat and the mkdir, so EEXIST counts as
    // done.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // A write may take only part of the text; the loop goes on from the first byte not yet
        // written.
        written += static_cast<std::size_t>(n);
    }
    return true;
}

OSStatus writeAtomically(const std::filesystem::path& file, const std::string& text) {
    // The temporary file lies in the target's folder because rename cannot replace a file across
    // file systems. mkstemp fills in the six X characters in place, so `temporary` then holds the
    // real name.
    std::string temporary = file.string() + ".tmp-XXXXXX";
    FileDescriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0) return status::io;
    // The order matters: the content must be on disk before the rename makes it visible, or a
    // crash could leave an incomplete file under the final name. `release` gives up the descriptor
    // before close, so the destructor does not close the number a second time.
    const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), text) &&
                         ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0 &&
                         ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!written) {
        ::unlink(temporary.c_str());
        return status::io;
    }
    // The rename is durable only once the folder itself is synced.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is already in place here, so the result of this sync does not change the
    // status.
    if (directory.get() >= 0) ::fsync(directory.get());
    return status::success;
}

/// Runs `change` on the stored items under the writers' lock and saves the result when it
/// reports success. A file that cannot be loaded is never replaced.
template <typename Change>
OSStatus modify(const std::filesystem::path& file, Change change) {
    if (!createFolders(file.parent_path())) return status::io;
    const std::string lockPath = file.string() + ".lock";
    // The lock is on a file of its own because the rename replaces the data file: a writer waiting
    // on the old data file would lock one that is no longer in use. The descriptor lives to the
    // end of the function, so the lock also covers the write.
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) return status::io;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return status::io;
    }
    // Loaded only after the lock is held; an earlier read could miss an item that another writer
    // has just saved.
    Contents contents = load(file);
    if (contents.status != status::success) return contents.status;
    if (const OSStatus result = change(contents.items); result != status::success) return result;
    return writeAtomically(file, serialize(contents.items));
}

}  // namespace

// The first match in file order wins. With `returnItem` false a match gives success and no item,
// which serves as a test for existence.
SecureItemMatch FileSecureItemStore::copyMatching(const SecureItemQuery& query, bool returnItem) {
    if (!isStorable(query)) return {status::param, {}};
    Contents contents = load(m_file);
    if (contents.status != status::success) return {contents.status, {}};
    for (SecureItem& item : contents.items) {
        if (!matches(query, item.identity)) continue;
        SecureItemMatch match{status::success, {}};
        if (returnItem) match.item = std::move(item);
        return match;
    }
    return {status::itemNotFound, {}};
}

OSStatus FileSecureItemStore::add(const SecureItem& item) {
    if (!isStorable(item.identity) || !isStorableText(item.accessibility)) return status::param;
    return modify(m_file, [&](std::vector<SecureItem>& items) {
        // Compares whole identities instead of using `matches`, so an item is refused only when
        // its exact identity is taken.
        const bool taken = std::any_of(items.begin(), items.end(), [&](const SecureItem& stored) {
            return stored.identity == item.identity;
        });
        if (taken) return status::duplicateItem;
        items.push_back(item);
        return status::success;
    });
}

OSStatus FileSecureItemStore::update(const SecureItemQuery& query,
                                     std::span<const std::uint8_t> value) {
    if (!isStorable(query)) return status::param;
    return modify(m_file, [&](std::vector<SecureItem>& items) {
        // Stays `itemNotFound` when nothing matches, and `modify` then leaves the file untouched.
        // Otherwise every matching item gets the new value and keeps its identity and
        // accessibility.
        OSStatus result = status::itemNotFound;
        for (SecureItem& stored : items) {
            if (!matches(query, stored.identity)) continue;
            stored.value.assign(value.begin(), value.end());
            result = status::success;
        }
        return result;
    });
}

}  // namespace quintarrow
