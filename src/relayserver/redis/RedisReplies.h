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
struct redisReplyObjectFunctions;

namespace quintarrow {

/// One Redis reply, copied out of the client library.
struct RedisValue {
    enum class Kind { nil, status, error, integer, string, array };
    Kind kind = Kind::nil;
    long long integer = 0;
    /// The text of a status, an error or a (binary) string.
    std::string text;
    std::vector<RedisValue> elements;

    bool operator==(const RedisValue&) const = default;
};

/// A copy of a reply tree that hiredis built; kinds this code does not use read as nil.
RedisValue copyRedisReply(const redisReply& reply);

/// Reply functions for a hiredis reader that build each reply as a `RedisValue` while it is
/// read, instead of a tree of hiredis's own that would then be copied again. A reply begins
/// with a `redisReply` header (its type, and an error's text), as hiredis's own replies do.
redisReplyObjectFunctions* redisValueFunctions();
/// The value of a reply built by those functions; the reply itself stays the reader's to free.
RedisValue takeRedisValue(void* reply);
/// Gives back the text of a large reply once read, for those functions to read the next into
/// (on the same thread).
void reuseRedisText(std::string text) noexcept;

/// The channel and the text of a subscription's `message` reply; nothing for any other reply
/// (subscribe confirmations included).
std::optional<std::pair<std::string, std::string>> readPublishedMessage(RedisValue reply);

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

    bool operator==(const RedisEnvelopePieces&) const = default;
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

/// A room channel's notice of an entry just added: `eID PREVIOUS EXPIRES LENGTH SENDER`, then
/// `d` and the envelope when it is kept whole, or `pCOUNT SIZE KEY` where its pieces are.
/// `PREVIOUS` is the entry before it (`0-0` when there was none), so that a reader can tell
/// whether it has missed any; `LENGTH` is the sender's in bytes.
struct RedisEntryNotice {
    RedisStreamID id;
    RedisStreamID previous;
    std::int64_t expires = 0;
    std::string sender;
    /// The envelope, a view into the message read; nothing when it is kept in pieces.
    std::optional<std::string_view> bytes;
    /// Where its pieces are, within the same bounds as an entry's; nothing from an older relay.
    std::optional<RedisEnvelopePieces> pieces;
};

/// The notice in `message`; nothing when it is not one, or when it names an entry before the one
/// it says came first. An older relay's bare `e` is not one.
std::optional<RedisEntryNotice> readEntryNotice(std::string_view message);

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
