/*
 * Wraps one file as a version 1 clipboard payload with a single entry.
 */
#include "intake/FilePayload.h"

#include <vector>

#include "core/Base64Url.h"
#include "core/ShareError.h"
#include "intake/PortableName.h"

namespace quintarrow {

ClipboardPayload payload(const SharedFile& file) {
    // Checked before encoding, so an oversized file costs no Base64 copy; a file of exactly the
    // limit passes.
    if (file.data.size() > manualTransferLimit) throw ShareError::invalidFile();
    ClipboardPayload result;
    result.version = 1;
    result.files = std::vector<PortableClipboardEntry>{
        PortableClipboardEntry::file(portableName(file.name), base64url(file.data),
                                     static_cast<std::int64_t>(file.data.size()))};
    return result;
}

}  // namespace quintarrow
