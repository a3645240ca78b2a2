#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/RelayEvent.h"

namespace quintarrow {

/// The message of the `notice` event for a binary message from the relay that is not an
/// envelope: an item that arrived but cannot be read.
inline constexpr const char* unreadableEnvelopeText =
    "The relay sent an envelope that could not be read.";

/// What one text message from the relay means to the client.
struct RelayTextMessage {
    /// The event to report; nothing for a message type this client does not know.
    std::optional<RelayEvent> event;
    /// The message was the relay's `welcome`.
    bool welcome = false;
};

/// Reads a text message from the relay: `welcome` (peers without a text "id" are skipped),
/// `peer-joined`, `peer-left`, `ack` and `error`. Anything that is not a JSON object with a
/// text "type", and a known type without its fields, gives a `notice` saying that a message
/// could not be read. Never throws but for allocation. Any thread.
RelayTextMessage readRelayTextMessage(std::string_view text);

/// Reads a binary message from the relay: `received` with the envelope, or a `notice` when it
/// is not an envelope. Never throws but for allocation. Any thread.
RelayEvent readRelayBinaryMessage(std::span<const std::uint8_t> message);

/// As `readRelayBinaryMessage`, for a message read in two parts: its first `headSize` bytes
/// (see `EncryptedEnvelope::headSize`) and the rest, which becomes the envelope's ciphertext
/// without a copy.
RelayEvent readRelayBinaryMessage(std::span<const std::uint8_t> head,
                                  std::vector<std::uint8_t> rest);

}  // namespace quintarrow
