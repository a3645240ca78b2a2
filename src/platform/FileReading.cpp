#include "platform/FileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/FileDescriptor.h"
#include "protocol/MemoryAdvice.h"

namespace quintarrow {
namespace {

constexpr std::size_t chunkSize = 256 * 1024;

}  // namespace

std::optional<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& path,
                                                       std::size_t limit) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
    const bool regular = S_ISREG(status.st_mode);
    if (regular && static_cast<std::uint64_t>(status.st_size) > limit) return std::nullopt;

    // One byte past the limit is enough to know that the content is too long; a regular file
    // may have grown since fstat, so it is read to its end all the same.
    const std::size_t most = limit + 1;
    std::vector<std::uint8_t> bytes;
    if (regular) {
        bytes.reserve(std::min<std::size_t>(static_cast<std::size_t>(status.st_size) + 1, most));
        adviseHugePages(bytes.data(), bytes.capacity());
    }
    std::size_t used = 0;
    while (used < most) {
        if (bytes.size() == used) {
            bytes.resize(std::min(most, std::max(used + chunkSize, bytes.capacity())));
        }
        const ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) return std::nullopt;
    bytes.resize(used);
    return bytes;
}

}  // namespace quintarrow
