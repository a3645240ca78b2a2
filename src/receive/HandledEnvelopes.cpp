/*
 * Remembers the newest handled envelope identifiers in memory and in a file with one identifier
 * per line, so that a later start knows them too. The constructor loads the file's tail,
 * contains() asks memory alone, and remember() updates memory and then appends to the file.
 * m_order keeps the identifiers by age and m_ids the same ones for lookup, so both must change
 * together. m_linesInFile decides when rewrite() replaces the grown file with the current list.
 */
#include "receive/HandledEnvelopes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/FileDescriptor.h"

namespace quintarrow {
namespace {

// 32 hexadecimal digits and four hyphens; with its line break an identifier takes 37 bytes in the
// file.
constexpr std::size_t idLength = 36;

std::filesystem::path stateHome() {
    // A relative XDG_STATE_HOME is ignored, as if it were not set.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".local" / "state";
}

/// Creates the missing folders of `folder` with mode 0700; existing ones are left as they are.
bool createPrivateFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return true;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return true;
        // stat() succeeded and set no error, but cannotWrite() builds its message from errno.
        errno = ENOTDIR;
        return false;
    }
    if (!createPrivateFolders(folder.parent_path())) return false;
    // Another process may have created the folder since the stat() above; that counts as success.
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t size = ::write(fd, text.data(), text.size());
        if (size < 0 && errno == EINTR) continue;
        // write() may take only part of the text, so the loop goes on with what remains.
        if (size <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(size));
    }
    return true;
}

// Call this before anything else can change errno, which supplies the reason in the message.
[[noreturn]] void cannotWrite(const std::filesystem::path& file) {
    throw std::runtime_error("Cannot remember the handled item in " + file.string() + ": " +
                             std::strerror(errno));
}

}  // namespace

// Accepts only lower-case groups of 8, 4, 4, 4 and 12 digits. No line break can pass, so an
// identifier always fills exactly one line.
bool isStorableEnvelopeId(std::string_view id) {
    if (id.size() != idLength) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Anything after the last line break is ignored. If A and B stand for valid identifiers, the lines
// A, B, A give B, A: the newest mention of a duplicate sets its place.
std::vector<std::string> parseHandledEnvelopeIds(std::string_view text, std::size_t limit) {
    std::vector<std::string> ids;
    std::unordered_set<std::string_view> seen;
    // Newest last: walk backwards so that the newest `limit` are the ones kept.
    std::size_t end = text.rfind('\n');
    while (end != std::string_view::npos && ids.size() < limit) {
        // At 0 there is no earlier line to look for, and `end - 1` would wrap around.
        const std::size_t start = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
        const std::string_view line = text.substr(from, end - from);
        if (isStorableEnvelopeId(line) && seen.insert(line).second) ids.emplace_back(line);
        if (start == std::string_view::npos) break;
        end = start;
    }
    return {ids.rbegin(), ids.rend()};
}

// A limit of 0 counts as 1. A file that cannot be opened leaves the list empty rather than
// failing.
HandledEnvelopes::HandledEnvelopes(std::filesystem::path file, std::size_t limit)
    : m_file(std::move(file)), m_limit(limit == 0 ? 1 : limit) {
    FileDescriptor fd(::open(m_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return;
    // Only the tail can hold identifiers that are kept; a file grown beyond that by some other
    // writer is not read whole.
    const off_t wanted = static_cast<off_t>(2 * m_limit * (idLength + 1));
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return;
    const off_t from = size > wanted ? size - wanted : 0;
    std::string text(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n =
            ::pread(fd.get(), text.data() + got, text.size() - got, from + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        // Ends the loop on an error or when the file has become shorter; what was read so far is
        // still used.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // An unfinished last line would swallow the next identifier appended: start afresh.
    const bool unfinished = !text.empty() && text.back() != '\n';
    if (from > 0) {
        // The first line read may be cut; it is not an identifier then.
        const auto firstEnd = text.find('\n');
        text.erase(0, firstEnd == std::string::npos ? text.size() : firstEnd + 1);
    }
    for (auto& id : parseHandledEnvelopeIds(text, m_limit)) {
        m_ids.insert(id);
        m_order.push_back(std::move(id));
    }
    // The value 2 * m_limit makes the next storable identifier go through rewrite(), which
    // replaces an overlong file or one with an unfinished last line.
    m_linesInFile = size > wanted || unfinished ? 2 * m_limit : m_order.size();
}

std::filesystem::path HandledEnvelopes::defaultFile() {
    return stateHome() / "quintarrow" / "handled-envelopes";
}

bool HandledEnvelopes::contains(const std::string& id) const { return m_ids.contains(id); }

void HandledEnvelopes::forgetOldest() {
    // The set is erased first because front() refers to the string that pop_front() destroys.
    m_ids.erase(m_order.front());
    m_order.pop_front();
}

void HandledEnvelopes::remember(const std::string& id) {
    // A known identifier keeps its age and causes no write. A new one enters memory before the
    // file, so it stays known here even if writing throws.
    if (!m_ids.insert(id).second) return;
    m_order.push_back(id);
    if (m_order.size() > m_limit) forgetOldest();
    // Identifiers of another form are remembered in memory only.
    if (!isStorableEnvelopeId(id)) return;
    // With a limit of 100, a rewrite that leaves 100 lines is followed by 99 appends; the next
    // identifier, at 199 lines, causes another rewrite.
    if (m_linesInFile + 1 >= 2 * m_limit) {
        rewrite();
        return;
    }
    if (!createPrivateFolders(m_file.parent_path())) cannotWrite(m_file);
    FileDescriptor fd(
        ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    // On disk before the item's files are put in place: the order a crash must find them in.
    if (fd.get() < 0 || !writeAll(fd.get(), id + "\n") || ::fdatasync(fd.get()) != 0) {
        cannotWrite(m_file);
    }
    ++m_linesInFile;
}

void HandledEnvelopes::rewrite() {
    std::string text;
    for (const auto& id : m_order) {
        if (isStorableEnvelopeId(id)) text += id + "\n";
    }
    if (!createPrivateFolders(m_file.parent_path())) cannotWrite(m_file);
    // mkstemp() replaces the X's in place and creates the file with mode 0600. It lies in the same
    // folder because rename() cannot cross file systems.
    std::string temporary = m_file.string() + ".tmp-XXXXXX";
    FileDescriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0) cannotWrite(m_file);
    // The content is synced before rename() swaps it in, so a reader finds either the old list or
    // the whole new one. release() gives up ownership, so the descriptor is not closed a second
    // time.
    if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
        ::rename(temporary.c_str(), m_file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        // unlink() may have changed errno; the message should name the first failure.
        errno = error;
        cannotWrite(m_file);
    }
    m_linesInFile = m_order.size();
}

}  // namespace quintarrow
