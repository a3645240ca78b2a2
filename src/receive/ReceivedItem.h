#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ClipboardPayload.h"
#include "protocol/RelayEvent.h"

namespace quintarrow {

/// An envelope that was decrypted and handled: what the clipboard and notifications are given.
struct ReceivedItem {
    std::string id;
    /// The sending device; its name is empty when the relay never announced it.
    RelayDevice sender;
    /// The payload as decrypted, but for the files' contents, which are left empty once handled.
    ClipboardPayload payload;
    /// Where the payload's files, image, HTML and RTF were saved (absolute paths), in the order
    /// they were saved; what could not be saved is missing.
    std::vector<std::filesystem::path> savedFiles;
    std::optional<std::filesystem::path> savedImage;
    std::optional<std::filesystem::path> savedHtml;
    std::optional<std::filesystem::path> savedRtf;
};

}  // namespace quintarrow
