#pragma once

#include <cstdint>
#include <functional>

namespace quintarrow {

/// How much of one envelope's message has been written to the relay, in bytes.
struct UploadProgress {
    std::uint64_t sent = 0;
    std::uint64_t total = 0;

    bool operator==(const UploadProgress&) const = default;
};

/// Told of an upload's progress: a few times a second while the message is written, and once
/// with `sent == total` when all of it has been written. Which thread calls it is stated by
/// whoever takes one.
using UploadProgressHandler = std::function<void(UploadProgress)>;

}  // namespace quintarrow
