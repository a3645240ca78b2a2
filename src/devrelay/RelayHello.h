#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/RelayEvent.h"

namespace quintarrow {

/// Reads a client's first message, `{"type":"hello","room":R,"device":{"id":…,"name":…}}`:
/// the room and the device, or nothing when the text is not such a message or the room or the
/// device's identifier is empty. A missing or non-text name is the empty name. Never throws
/// but for allocation. Any thread.
std::optional<std::pair<std::string, RelayDevice>> readRelayHello(std::string_view text);

}  // namespace quintarrow
