#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quintarrow {

/// The largest file or image, in bytes, that a share carries: 32 MiB. Exactly this many bytes
/// are accepted; one more is refused with `ShareError::invalidFile`.
inline constexpr std::size_t manualTransferLimit = 33'554'432;

/// A file read for sharing: the name it is shared under (not yet portable; may be empty) and
/// its whole content. A plain value, safe to copy and hand between threads.
struct SharedFile {
    std::string name;
    std::vector<std::uint8_t> data;

    bool operator==(const SharedFile&) const = default;
};

/// Reads the local file that `fileURL` names, now and on the calling thread: the whole content
/// (at most `manualTransferLimit` bytes, read with plain reads and never past the cap), named
/// `suggestedName` when one is given (even empty), else by the URL's last path component with
/// its percent escapes undone. Throws `ShareError::invalidFile` and nothing else when the URL
/// names no readable local file or the content is longer than the cap. Blocks; any thread.
SharedFile readSharedFile(const boost::urls::url& fileURL,
                          const std::optional<std::string>& suggestedName);

/// `readSharedFile` on a task detached on `background`: the calling task suspends until the
/// read has ended and continues on its own executor (the main thread) with the file, or throws
/// what the read threw. Cancelling the caller does not stop a read in progress.
boost::asio::awaitable<SharedFile> readFile(boost::urls::url fileURL,
                                            std::optional<std::string> suggestedName,
                                            boost::asio::any_io_executor background);

}  // namespace quintarrow
