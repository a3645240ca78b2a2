/*
 * Keeps a second receiver off the same state folder by taking an exclusive `flock` on receive.lock
 * in the constructor; an object that exists therefore holds the lock through its descriptor, and a
 * failure throws instead.
 */
#include "receive/ReceiverLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quintarrow {
namespace {

FileDescriptor openLockFile(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!ec) {
        // Applied to a folder that already existed too, so wider access is narrowed. Errors up to
        // here are not reported; a missing folder shows up as the failed open below.
        std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ec);
    }
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    return file;
}

}  // namespace

ReceiverLock::ReceiverLock(const std::filesystem::path& handledFile)
    : m_file(openLockFile(handledFile.parent_path() / "receive.lock")) {
    int result = 0;
    // Only EINTR is tried again; with LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK
    // instead of waiting.
    do {
        result = ::flock(m_file.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return;
    if (errno == EWOULDBLOCK) {
        throw std::runtime_error("Another quintarrow receive is running with the state folder " +
                                 handledFile.parent_path().string() +
                                 "; it already handles what arrives. Stop it first.");
    }
    throw std::runtime_error("Cannot lock " +
                             (handledFile.parent_path() / "receive.lock").string() + ": " +
                             std::strerror(errno));
}

}  // namespace quintarrow
