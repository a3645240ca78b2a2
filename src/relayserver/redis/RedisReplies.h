#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/RelayMessages.h"
#include "relayserver/RoomStore.h"

struct redisReply;

namespace quintarrow {

/// One Redis reply, copied out of the client library.
struct RedisValue {
    enum class Kind { nil, status, error, integer, string, array };
    Kind kind = Kind::nil;
    long long integer = 0;
    /// The text of a status, an error or a (binary) string.
    std::string text;
    std::vector<RedisValue> elements;
};

/// A copy of a reply tree that hiredis built; kinds this code does not use read as nil.
RedisValue copyRedisReply(const redisReply& reply);

/// The channel and the text of a subscription's `message` reply; nothing for any other reply
/// (subscribe confirmations included).
std::optional<std::pair<std::string, std::string>> readPublishedMessage(const redisReply& reply);

/// A stream entry id, `MILLISECONDS-SEQUENCE`.
using RedisStreamID = std::pair<std::uint64_t, std::uint64_t>;

/// The id in `text` when it is two runs of at most 19 decimal digits joined by '-'.
std::optional<RedisStreamID> readStreamID(std::string_view text);

/// The most pieces an envelope can be kept in.
inline constexpr std::size_t maxEnvelopePieces = relayMessageLimit / MessageBytes::pieceSize + 1;

/// Where a large envelope's bytes are: a hash of its pieces, fields "0", "1", … in order.
struct RedisEnvelopePieces {
    /// The hash's key (field `p`).
    std::string key;
    /// How many pieces (field `c`) and how many bytes in all (field `n`).
    std::size_t count = 0;
    std::size_t size = 0;
};

/// An entry of a room's envelope stream as read back from Redis.
struct RedisStreamEntry {
    RedisStreamID id;
    /// The envelope (field `d`); null when the entry has none, or until its pieces are read.
    SharedBytes bytes;
    /// Where its pieces are, for an envelope kept in pieces; set only when `p`, `c` and `n` are
    /// all readable.
    std::optional<RedisEnvelopePieces> pieces;
    /// The sender's device id (field `s`).
    std::string sender;
    /// When it expires, in milliseconds since 1970 (field `x`); 0 when unreadable.
    std::int64_t expires = 0;
};

/// The entries of an XRANGE answer, in its order; malformed ones are left out.
std::vector<RedisStreamEntry> readStreamEntries(const RedisValue& answer);

/// A device as the Redis store keeps it: `{"id":…,"name":…}`.
std::string relayDeviceJson(const RelayDevice& device);
/// The device in `text` as `relayDeviceJson` writes it (a missing or non-string name reads as
/// empty); nothing when it is not a JSON object with a string `id`.
std::optional<RelayDevice> readRelayDevice(std::string_view text);

/// A room channel's presence message, `jFIELD DEVICE` (joined) or `lFIELD DEVICE` (left).
struct RoomPresence {
    bool joined = false;
    std::string field;
    RelayDevice device;
};
/// The presence in `message`; nothing when it is not one (an empty field or an unreadable device
/// included).
std::optional<RoomPresence> readPresence(std::string_view message);

/// The others in a room, from the presence script's answer `FIELD, DEVICE, FIELD, DEVICE, …`:
/// pairs whose device is unreadable are left out, and so is an odd last element.
std::vector<std::pair<std::string, RelayDevice>> readPresentDevices(const RedisValue& answer);

}  // namespace quintarrow
