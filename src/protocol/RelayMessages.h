#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/RelayEvent.h"

namespace quintarrow {

/// The WebSocket subprotocol that client and relay both name in the upgrade.
inline constexpr std::string_view relaySubprotocol = "quintarrow.relay.v1";
/// The largest message either side reads: an envelope's whole binary form.
inline constexpr std::size_t relayMessageLimit = 64 * 1024 * 1024;
/// The largest `hello` a relay reads.
inline constexpr std::size_t relayHelloLimit = 64 * 1024;
/// The longest room position a hello may carry back; a longer one is not one the relay gave.
inline constexpr std::size_t relayPositionLimit = 128;

/// The texts of the relay's `error` messages and of the refusals a client reports.
namespace relay_text {
inline constexpr const char* tokenMissingOrWrong = "The relay token is missing or wrong.";
inline constexpr const char* tokenRejected = "The relay rejected the relay token.";
inline constexpr const char* envelopeTooLarge = "The envelope is larger than 64 MiB.";
inline constexpr const char* envelopeUnreadable = "The envelope could not be read.";
inline constexpr const char* envelopeNotKept = "The relay could not keep the envelope.";
inline constexpr const char* envelopeStalled =
    "The envelope stopped arriving; the relay closed the connection.";
inline constexpr const char* fellBehind =
    "The device fell too far behind; the relay closed the connection.";
inline constexpr const char* storeLost = "The relay lost its store; connect again.";
/// The `notice` for a text message from the relay that is not one this client can read.
inline constexpr const char* unreadableMessage = "The relay sent a message that could not be read.";
/// The `notice` for a binary message from the relay that is not an envelope: an item that
/// arrived but cannot be read.
inline constexpr const char* unreadableEnvelope =
    "The relay sent an envelope that could not be read.";
}  // namespace relay_text

// ---- The client's messages, which the relay reads ----

/// A client's first message: the room it joins, its device, and whether it takes envelopes.
struct RelayHello {
    std::string room;
    RelayDevice device;
    /// False for a send-only client (`"receive":false`): it gets no stored or live envelopes.
    bool receives = true;
    /// Set (`"after":P`) by a device that keeps track of its position in the room: the relay
    /// tells it the position of each envelope it delivers, and sends only the kept envelopes
    /// after P. Empty: the device has had nothing yet.
    std::optional<std::string> resumeAfter;

    friend bool operator==(const RelayHello&, const RelayHello&) = default;
};

/// `{"type":"hello","room":R,"device":{"id":…,"name":…}}`, with `"receive":false` only for a
/// send-only client and `"after":P` only for one that resumes. Pure; any thread.
std::string helloMessage(const RelayHello& hello);

/// A room identifier as rooms are derived: exactly 64 lower-case hexadecimal digits.
bool isRoomIdentifier(std::string_view text) noexcept;

/// Reads `{"type":"hello","room":R,"device":{"id":…,"name":…},"receive":false,"after":P}`, or
/// nothing when the text is not such a message, the room is not a room identifier or the
/// device's identifier is empty. A missing or non-text name is the empty name; `receive` is
/// optional and only an explicit false makes a send-only client; `after` counts only as a text
/// of at most `relayPositionLimit` bytes. Never throws but for allocation. Any thread.
std::optional<RelayHello> readRelayHello(std::string_view text);

// ---- The relay's messages, which the client reads ----

/// `welcome` with the room's other devices.
std::string welcomeMessage(const std::vector<RelayDevice>& peers);
/// `peer-joined` or `peer-left`, as `type` says.
std::string presenceMessage(std::string_view type, const RelayDevice& device);
std::string ackMessage(std::string_view envelopeID);
/// `{"type":"position","position":P}`: the room position of the envelope that follows it.
std::string positionMessage(std::string_view position);
std::string errorMessage(std::string_view text);

/// What one text message from the relay means to the client.
struct RelayTextMessage {
    /// The event to report; nothing for a message type this client does not know.
    std::optional<RelayEvent> event;
    /// The message was the relay's `welcome`.
    bool welcome = false;
    /// The message was a `position`: the room position of the envelope that comes next.
    std::optional<std::string> position;
};

/// Reads a text message from the relay: `welcome` (peers without a text "id" are skipped),
/// `peer-joined`, `peer-left`, `ack`, `error` and `position` (a text of at most
/// `relayPositionLimit` bytes). Anything that is not a JSON object with a
/// text "type", and a known type without its fields, gives a `notice` saying that a message
/// could not be read. Never throws but for allocation. Any thread.
RelayTextMessage readRelayTextMessage(std::string_view text);

/// Reads a binary message from the relay: `received` with the envelope, or a `notice` marked
/// `unreadableEnvelope` when it is not an envelope. Never throws but for allocation. Any thread.
RelayEvent readRelayBinaryMessage(std::span<const std::uint8_t> message);

/// As `readRelayBinaryMessage`, for a message read in two parts: its first `headSize` bytes
/// (see `EncryptedEnvelope::headSize`) and the rest, which becomes the envelope's ciphertext
/// without a copy.
RelayEvent readRelayBinaryMessage(std::span<const std::uint8_t> head,
                                  std::vector<std::uint8_t> rest);

}  // namespace quintarrow
