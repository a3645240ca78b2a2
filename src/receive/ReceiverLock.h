#pragma once

#include <filesystem>

#include "platform/FileDescriptor.h"

namespace quintarrow {

/// Holds the one receiver of a state folder: two receivers on the same handled-items record
/// would each handle every item. The lock is an advisory `flock` on a file beside the record,
/// held for as long as this object lives and let go by the system when the process ends,
/// however it ends.
///
/// Thread: any; not shared.
class ReceiverLock {
public:
    /// Takes the lock of the state folder that holds `handledFile`, creating the folder with
    /// mode 0700 when missing. Throws `std::runtime_error` with the user's text when another
    /// receiver holds it or the lock file cannot be opened.
    explicit ReceiverLock(const std::filesystem::path& handledFile);

private:
    FileDescriptor m_file;
};

}  // namespace quintarrow
