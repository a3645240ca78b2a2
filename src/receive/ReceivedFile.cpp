/*
 * Writes received bytes into a folder held open as a descriptor, and escapes network text for
 * display. Saving and moving both try numbered names until one is free, leaving it to the kernel
 * to check and claim a name in one step. Names are checked before a file is touched, and the write
 * loop is shared, so a failed write, sync or close removes the file whichever function began it.
 */
#include "receive/ReceivedFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/FileDescriptor.h"
#include "platform/TerminalText.h"

namespace quintarrow {
namespace {

// Only the last full stop splits the name: `a.tar.gz` with 1 becomes `a.tar (1).gz`.
std::string numbered(const std::string& name, int number) {
    if (number == 0) return name;
    // "report.pdf" → "report (1).pdf"; a leading full stop is part of the stem (".profile").
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    return stem + " (" + std::to_string(number) + ")" + extension;
}

// The explicit length 2 keeps the zero byte in the set searched for; a name holding one would be
// cut short by `c_str()` and open another file than the one checked.
void checkSingleComponent(const std::string& name) {
    // The name comes from the network: whatever made it, it must stay a single component.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        throw std::runtime_error("The name '" + printableLine(name) + "' cannot be used.");
    }
}

// Writes the pieces to `file` (created as `name`), and removes it from `folder` when that fails:
// nothing half-written is left behind.
void writePieces(int folder, FileDescriptor file, const std::string& name, const FilePieces& next,
                 bool durable) {
    // Throws on every call, and the code after each use relies on that. The reason is copied into
    // a string before `unlinkat` runs, which could change `errno`.
    auto fail = [&](const std::string& reason) {
        ::unlinkat(folder, name.c_str(), 0);
        throw std::runtime_error("Cannot write " + name + ": " + reason);
    };
    for (auto bytes = next(); !bytes.empty(); bytes = next()) {
        std::size_t written = 0;
        while (written < bytes.size()) {
            // A write may take only part: after 4 of 10 bytes the next one starts at offset 4 with
            // 6 left.
            const auto size = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (size < 0 && errno == EINTR) continue;
            if (size <= 0) fail(std::strerror(errno));
            written += static_cast<std::size_t>(size);
        }
    }
    if (durable && ::fsync(file.get()) != 0) fail(std::strerror(errno));
    // Closed explicitly because some file systems report a failed write only at this point.
    if (::close(file.release()) != 0) fail(std::strerror(errno));
}

}  // namespace

std::string printableLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps a typed `\n` distinct from an escaped line break.
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            // Byte 0x1b gives the digits 1 and b, so `\x1b`. Bytes from 0x80 up pass through,
            // which keeps UTF-8 letters whole.
            constexpr char digits[] = "0123456789abcdef";
            line += "\\x";
            line += digits[byte >> 4];
            line += digits[byte & 0xf];
        } else {
            line += c;
        }
    }
    // C1 controls (U+0080–U+009F, UTF-8 C2 80–C2 9F) steer terminals too; they become \u
    // escapes as in JSON lines (DEL is already escaped above).
    return jsonForTerminal(line);
}

FilePieces onePiece(std::span<const std::uint8_t> bytes) {
    // Holds a view, not a copy: the bytes must outlive the returned function. The second call
    // gives the empty piece that ends them.
    return [bytes, given = false]() mutable {
        const auto piece = given ? std::span<const std::uint8_t>() : bytes;
        given = true;
        return piece;
    };
}

std::string saveWithoutOverwriting(int folder, const std::string& name,
                                   std::span<const std::uint8_t> bytes) {
    return saveWithoutOverwriting(folder, name, onePiece(bytes));
}

std::string saveWithoutOverwriting(int folder, const std::string& name, const FilePieces& next) {
    checkSingleComponent(name);
    for (int number = 0; number < 10000; ++number) {
        const std::string candidate = numbered(name, number);
        // With `O_EXCL` a symbolic link of that name also counts as existing. `next` is not called
        // until a file is open, so skipping a taken name uses up none of the pieces.
        FileDescriptor file(::openat(folder, candidate.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.get() < 0) {
            if (errno == EEXIST) continue;
            throw std::runtime_error("Cannot create " + candidate + ": " + std::strerror(errno));
        }
        writePieces(folder, std::move(file), candidate, next, false);
        return candidate;
    }
    throw std::runtime_error("Too many files named like " + name + " already exist.");
}

void writeFileDurably(int folder, const std::string& name, const FilePieces& next) {
    checkSingleComponent(name);
    // `O_TRUNC` empties an older file at once, so a later failure does not bring its content back;
    // `O_NOFOLLOW` makes a symbolic link an error.
    FileDescriptor file(::openat(folder, name.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        throw std::runtime_error("Cannot create " + name + ": " + std::strerror(errno));
    }
    writePieces(folder, std::move(file), name, next, true);
}

std::string moveWithoutOverwriting(int folder, const std::string& from, const std::string& name) {
    checkSingleComponent(name);
    for (int number = 0; number < 10000; ++number) {
        const std::string candidate = numbered(name, number);
        // With `a.txt` and `a (1).txt` present the result is `a (2).txt`; `from` keeps its name
        // until a rename succeeds.
        if (::renameat2(folder, from.c_str(), folder, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        if (errno == EEXIST) continue;
        throw std::runtime_error("Cannot save " + candidate + ": " + std::strerror(errno));
    }
    throw std::runtime_error("Too many files named like " + name + " already exist.");
}

}  // namespace quintarrow
