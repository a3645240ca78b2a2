#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/RelayEvent.h"

namespace quintarrow {

/// A client's first message: the room it joins, its device, and whether it takes envelopes.
struct RelayHello {
    std::string room;
    RelayDevice device;
    /// False for a send-only client (`"receive":false`): it gets no stored or live envelopes.
    bool receives = true;

    friend bool operator==(const RelayHello&, const RelayHello&) = default;
};

/// A room identifier as rooms are derived: exactly 64 lower-case hexadecimal digits.
bool isRoomIdentifier(std::string_view text) noexcept;

/// Reads `{"type":"hello","room":R,"device":{"id":…,"name":…},"receive":false}`, or nothing
/// when the text is not such a message, the room is not a room identifier or the device's
/// identifier is empty. A missing or non-text name is the empty name; `receive` is optional and
/// only an explicit false makes a send-only client. Never throws but for allocation. Any thread.
std::optional<RelayHello> readRelayHello(std::string_view text);

}  // namespace quintarrow
