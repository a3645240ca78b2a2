#include "share/FilePayload.h"

#include <memory>
#include <utility>
#include <vector>

#include "platform/PortableName.h"
#include "settings/ShareError.h"

namespace quintarrow {

ClipboardPayload payload(SharedFile file) {
    if (file.data.size() > manualTransferLimit) throw ShareError::invalidFile();
    ClipboardPayload result;
    result.version = 1;
    // The bytes move into the entry and are encoded only when the payload is written.
    result.files = std::vector<PortableClipboardEntry>{PortableClipboardEntry::fileOfBytes(
        portableName(file.name),
        std::make_shared<const std::vector<std::uint8_t>>(std::move(file.data)))};
    return result;
}

}  // namespace quintarrow
