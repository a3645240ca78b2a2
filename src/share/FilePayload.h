#pragma once

#include "protocol/ClipboardPayload.h"
#include "share/SharedFile.h"

namespace quintarrow {

/// The payload that carries one file: version 1 and a list of one file entry with the file's
/// portable name, its bytes as unpadded base64url and its byte count; every other field
/// absent. The entry keeps the file's bytes (moved, not copied) and is encoded when the payload
/// is written. Throws `ShareError::invalidFile`, before any other work, when the data holds
/// more than `manualTransferLimit` bytes, however the `SharedFile` was made. Any thread.
ClipboardPayload payload(SharedFile file);

}  // namespace quintarrow
