/*
 * Keeps each suite's preferences as one JSON object in a file of its own. Opening a suite parses
 * that file into memory, and the getters answer from that copy. Writing goes back to the disk:
 * under a lock it rereads the file, changes one key, checks that the new text parses, and puts a
 * complete new file in the old one's place. Readers take no lock, because the rename shows them
 * either the old file or the new one.
 */
#include "platform/PreferenceSuite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/FileDescriptor.h"

namespace quintarrow {
namespace {

namespace json = boost::json;

// A relative or empty XDG_CONFIG_HOME is ignored and the folder under HOME is used.
std::filesystem::path configHome() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".config";
}

// Missing and unreadable are kept apart because a write may start from nothing in the first case
// but must not overwrite the file in the second.
enum class ReadResult { ok, missing, unreadable };

// Fills `out` only on success. An empty file does not parse, so it counts as unreadable, not as
// missing.
ReadResult readObject(const std::filesystem::path& file, json::object& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return errno == ENOENT ? ReadResult::missing : ReadResult::unreadable;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return ReadResult::unreadable;
    boost::system::error_code error;
    json::value value = json::parse(text.str(), error);
    if (error || !value.is_object()) return ReadResult::unreadable;
    out = std::move(value.get_object());
    return ReadResult::ok;
}

[[noreturn]] void writeFailed(const std::filesystem::path& file, int error) {
    throw std::runtime_error("Could not save the preferences in " + file.string() + ": " +
                             std::strerror(error) + ".");
}

void writeAtomically(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::path temporary = file;
    // The temporary file sits in the same folder as the target, since a rename cannot cross file
    // systems.
    temporary += ".tmp-XXXXXX";
    std::string pattern = temporary.string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) writeFailed(file, errno);
    std::size_t written = 0;
    // One write may take fewer bytes than asked, so the loop goes on from where the last one
    // ended.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because the clean-up calls may change errno.
            const int error = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            writeFailed(file, error);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on an incomplete file.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        writeFailed(file, error);
    }
    if (::rename(pattern.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(pattern.c_str());
        writeFailed(file, error);
    }
    // The rename is durable only once the folder itself is synced.
    if (const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

std::filesystem::path PreferenceSuite::path(std::string_view suiteName) {
    return configHome() / std::string(suiteName) / "preferences.json";
}

// Gives nothing both for a missing file and for one that is not a JSON object.
std::optional<PreferenceSuite> PreferenceSuite::open(std::string_view suiteName) {
    json::object values;
    if (readObject(path(suiteName), values) != ReadResult::ok) return std::nullopt;
    return PreferenceSuite(std::move(values));
}

// A stored JSON null is returned as a value; only an absent key gives nothing.
std::optional<json::value> PreferenceSuite::object(std::string_view key) const {
    const json::value* value = m_values.if_contains(key);
    if (value == nullptr) return std::nullopt;
    return *value;
}

// Numbers are given as their JSON text, so the integer 42 reads as "42"; booleans, nulls, arrays
// and objects give nothing.
std::optional<std::string> PreferenceSuite::string(std::string_view key) const {
    const json::value* value = m_values.if_contains(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_string()) return std::string(value->get_string());
    if (value->is_number()) return json::serialize(*value);
    return std::nullopt;
}

void PreferenceSuite::write(std::string_view suiteName, std::string_view key,
                            std::optional<json::value> value) {
    const std::filesystem::path file = path(suiteName);
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) writeFailed(file, error.value());

    // Writers read, change and replace the whole file: without one lock among them, two
    // writers of different keys would each keep only their own change.
    const std::string lockPath = file.string() + ".lock";
    // The lock is on a separate file because the rename replaces the preferences file: a lock on
    // that would stay with the old one, and the next writer would not see it.
    FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) writeFailed(file, errno);
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) writeFailed(file, errno);
    }

    // Read only after the lock is held, so that the change builds on the previous writer's result.
    // A missing file leaves the object empty.
    json::object values;
    switch (readObject(file, values)) {
        case ReadResult::ok:
        case ReadResult::missing:
            break;
        case ReadResult::unreadable:
            throw std::runtime_error("The preferences in " + file.string() +
                                     " are not a JSON object; they were left unchanged.");
    }
    // No value means remove the key; a JSON null is stored like any other value.
    if (value) {
        values[key] = std::move(*value);
    } else {
        values.erase(key);
    }
    // A number too large for a double reads as infinity, which Boost.JSON writes as text that
    // it cannot read back: such a file would never open again.
    const std::string text = json::serialize(values) + "\n";
    boost::system::error_code unreadable;
    // Checked before the disk is touched, so a refusal leaves the old file as it was.
    if (!json::parse(text, unreadable).is_object() || unreadable) {
        throw std::runtime_error("The preferences in " + file.string() +
                                 " hold a value that cannot be written back; they were left "
                                 "unchanged.");
    }
    writeAtomically(file, text);
}

}  // namespace quintarrow
