/*
 * Saves the files of one item so that an interruption can be resolved later from what lies in the
 * folder. add() writes numbered parts, prepare() writes the manifest that gives their final names,
 * and commit() moves the parts and drops the manifest; the item is to be recorded as handled
 * between the last two. Until commit() the destructor removes what was staged through discard().
 * On a later start finishInterrupted() groups leftovers by stem and either finishes them through
 * the same placeStaged() or deletes them.
 */
#include "receive/StagedItem.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/FileDescriptor.h"
#include "receive/HandledEnvelopes.h"

namespace quintarrow {
namespace {

constexpr std::string_view prefix = ".quintarrow-";
constexpr std::string_view manifestSuffix = ".manifest";

std::string partName(const std::string& stem, std::size_t index) {
    return stem + "." + std::to_string(index) + ".part";
}

std::string manifestName(const std::string& stem) { return stem + std::string(manifestSuffix); }

// Names from the network cannot hold a line feed once made portable; escaping keeps the list
// readable whatever they hold.
std::string escaped(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescaped(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            // Pairs are taken from the left, so the line `a\\n` gives `a`, one backslash and `n`,
            // not a line feed.
            out += line[++i] == 'n' ? '\n' : line[i];
        } else {
            out += line[i];
        }
    }
    return out;
}

std::string readSmallFile(int folder, const std::string& name) {
    FileDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return {};
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(file.get(), chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(got));
        if (text.size() > 1024 * 1024) break;
    }
    return text;
}

void syncFolder(int folder) {
    // EINVAL is let through because some file systems cannot sync a folder at all; after any other
    // error the folder's entries may not be on disk.
    if (::fsync(folder) != 0 && errno != EINVAL) {
        throw std::runtime_error(std::string("Cannot save the item: ") + std::strerror(errno));
    }
}

// Puts the staged files of `stem` that are still there in place, in order; returns the names
// used.
std::vector<std::string> placeStaged(int folder, const std::string& stem,
                                     const std::vector<std::string>& names) {
    std::vector<std::string> placed;
    for (std::size_t index = 0; index < names.size(); ++index) {
        const std::string staged = partName(stem, index);
        // A part that is gone was moved by an earlier attempt. If a crash came after part 0 of
        // three, only 1 and 2 are moved now, each still matched to its name by index.
        if (::faccessat(folder, staged.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) continue;
        placed.push_back(moveWithoutOverwriting(folder, staged, names[index]));
    }
    // The moves must be on disk before the manifest goes: without it, leftover parts have no names
    // and the next start deletes them.
    syncFolder(folder);
    ::unlinkat(folder, manifestName(stem).c_str(), 0);
    return placed;
}

}  // namespace

StagedItem::StagedItem(int folder, const std::string& id) : m_folder(folder) {
    static std::atomic<unsigned> unrecorded = 0;
    // An unstorable id stays out of the file names; the process id and a counter replace it, as in
    // run4711-0 and run4711-1, so two such items of one run stay apart.
    m_stem = std::string(prefix) +
             (isStorableEnvelopeId(id)
                  ? id
                  : "run" + std::to_string(::getpid()) + "-" + std::to_string(unrecorded++));
}

StagedItem::~StagedItem() { discard(); }

void StagedItem::add(const std::string& name, const FilePieces& pieces) {
    const std::string staged = partName(m_stem, m_names.size());
    try {
        writeFileDurably(m_folder, staged, pieces);
    } catch (const std::runtime_error& error) {
        // The user knows the file by its own name, not the staging one.
        std::string text = error.what();
        if (const auto at = text.find(staged); at != std::string::npos) {
            text.replace(at, staged.size(), name);
        }
        throw std::runtime_error(text);
    }
    // Added only after the write succeeded, so a failed part has the number m_names.size(), the
    // one extra name that discard() removes.
    m_names.push_back(name);
}

void StagedItem::prepare() {
    std::string list;
    for (const auto& name : m_names) list += escaped(name) + "\n";
    writeFileDurably(m_folder, manifestName(m_stem),
                     onePiece({reinterpret_cast<const std::uint8_t*>(list.data()), list.size()}));
    // The entries of the parts and the manifest must be on disk before the caller records the
    // item, or a crash could leave a recorded item with nothing to complete it from.
    syncFolder(m_folder);
    m_prepared = true;
}

std::vector<std::string> StagedItem::commit() {
    // Set first, so that if a move throws, the destructor leaves the remaining parts and the
    // manifest for finishInterrupted().
    m_done = true;
    if (!m_prepared) prepare();
    return placeStaged(m_folder, m_stem, m_names);
}

void StagedItem::discard() noexcept {
    if (m_done) return;
    m_done = true;
    for (std::size_t index = 0; index < m_names.size(); ++index) {
        ::unlinkat(m_folder, partName(m_stem, index).c_str(), 0);
    }
    // A part that failed may have left its staging name behind.
    ::unlinkat(m_folder, partName(m_stem, m_names.size()).c_str(), 0);
    ::unlinkat(m_folder, manifestName(m_stem).c_str(), 0);
}

std::vector<std::string> StagedItem::finishInterrupted(
    int folder, const std::function<bool(const std::string& id)>& isHandled) {
    struct Leftover {
        bool listed = false;
        std::vector<std::string> parts;
    };
    std::map<std::string, Leftover> leftovers;
    // Opened afresh because closedir() closes the descriptor it was given, and `folder` belongs to
    // the caller.
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return {};
    DIR* directory = ::fdopendir(listing);
    if (directory == nullptr) {
        ::close(listing);
        return {};
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        if (name.ends_with(manifestSuffix)) {
            leftovers[name.substr(0, name.size() - manifestSuffix.size())].listed = true;
        } else if (name.ends_with(".part")) {
            // The search starts just before `.part`: in `.quintarrow-ab.0.part`, 21 characters
            // long, it goes left from position 15 and finds the dot at 14, which leaves the stem
            // `.quintarrow-ab`.
            const auto dot = name.rfind('.', name.size() - 6);
            if (dot != std::string::npos) leftovers[name.substr(0, dot)].parts.push_back(name);
        }
    }
    ::closedir(directory);

    std::vector<std::string> placed;
    for (const auto& [stem, leftover] : leftovers) {
        const std::string id = stem.substr(prefix.size());
        // A manifest without a record means the run ended before the item was recorded; a record
        // without a manifest leaves no names to give the parts. Both are removed below.
        if (leftover.listed && isStorableEnvelopeId(id) && isHandled(id)) {
            std::vector<std::string> names;
            const std::string text = readSmallFile(folder, manifestName(stem));
            std::size_t start = 0;
            for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                names.push_back(unescaped(text.substr(start, end - start)));
            }
            try {
                for (auto& name : placeStaged(folder, stem, names)) placed.push_back(name);
            } catch (const std::exception&) {
                // Left staged; the next start tries again.
            }
            continue;
        }
        // Not recorded: the relay delivers it again, and it is saved then.
        for (const auto& part : leftover.parts) ::unlinkat(folder, part.c_str(), 0);
        ::unlinkat(folder, manifestName(stem).c_str(), 0);
    }
    return placed;
}

}  // namespace quintarrow
