#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "protocol/RelayEvent.h"
#include "relayserver/MessageBytes.h"

namespace quintarrow {

/// One device's connection as a room store sees it. The store only queues messages on it; the
/// connection decides when they are written and closes itself when it falls too far behind.
class RoomMember {
public:
    virtual ~RoomMember() = default;

    /// The room identifier of the member's `hello` (64 lower-case hex digits).
    virtual const std::string& room() const = 0;
    /// The device that the member's `hello` named.
    virtual const RelayDevice& device() const = 0;
    /// False for a send-only connection: it gets no envelopes, neither kept nor live.
    virtual bool receives() const = 0;
    /// The room position its `hello` asked to resume after, when it keeps track of positions:
    /// it then gets each envelope's position before the envelope, and of the kept envelopes
    /// only those after that position (all of them for a position the store did not give).
    virtual const std::optional<std::string>& resumeAfter() const = 0;
    /// Queues one message for the device: an envelope when `binary`, else a JSON text.
    virtual void send(SharedBytes bytes, bool binary) = 0;
    /// Queues one of the envelopes its room keeps (or its position, as text), for a device that
    /// has just joined. These do not count against the connection's queue bound: the room's own
    /// bound limits them, and a device reading its backlog has not fallen behind.
    virtual void sendKept(SharedBytes bytes, bool binary) = 0;
    /// Sends this `error` and closes the connection so that the device connects again later
    /// (status 1013, try again later); nothing more is sent to it.
    virtual void drop(SharedBytes error) = 0;
};

/// Queues an envelope for the member, kept or live, after the `position` message that names its
/// place in the room when the member keeps track of positions.
inline void deliverEnvelope(RoomMember& member, const SharedBytes& envelope,
                            const SharedBytes& position, bool kept) {
    if (member.resumeAfter()) {
        kept ? member.sendKept(position, false) : member.send(position, false);
    }
    kept ? member.sendKept(envelope, true) : member.send(envelope, true);
}

/// An envelope still arriving from a member, which a store may begin to keep before its last
/// byte. Destroyed without being published, it is abandoned: what was kept of it goes.
class ArrivingEnvelope {
public:
    virtual ~ArrivingEnvelope() = default;
    /// The message has grown: every piece but its last is whole, and stays as it is.
    virtual void grew() = 0;
};

/// An envelope that a member publishes, with what the relay reads from its header.
struct PublishedEnvelope {
    std::string id;
    /// The header's `expiresAt` (milliseconds since 1970), when set.
    std::optional<std::int64_t> expiresAt;
    /// The whole binary form, as delivered.
    SharedBytes bytes;
    /// What the store began to keep of it while it arrived (from `RoomStore::arriving`).
    std::unique_ptr<ArrivingEnvelope> arrived;
};

/// Where rooms live: their devices (presence) and the envelopes they keep. The connection
/// handling of the relay is the same whatever the store; a store answers through
/// `RoomMember::send`, possibly later, always in this order for one member: `welcome`, then
/// (when it receives) the kept envelopes of the other devices oldest first, then presence and
/// live envelopes as they come.
///
/// Thread: every call comes from the relay's one serving thread, and the store calls the members
/// back on it.
class RoomStore {
public:
    virtual ~RoomStore() = default;

    /// Adds the member to its room: `welcome` with the room's other devices to it, `peer-joined`
    /// to them, then the kept envelopes (see above).
    virtual void join(const std::shared_ptr<RoomMember>& member) = 0;
    /// Removes the member (no-op when it never joined): `peer-left` to the others. A room with no
    /// devices and nothing kept is gone.
    virtual void leave(const std::shared_ptr<RoomMember>& member) = 0;
    /// Keeps the envelope for the member's room and delivers it to the room's other receiving
    /// devices; `ack` to the member once it is kept, or an `error` when it cannot be.
    virtual void publish(const std::shared_ptr<RoomMember>& member, PublishedEnvelope envelope) = 0;
    /// Begins to keep an envelope of the member that is still arriving into `bytes`, once its
    /// first piece is whole; null for a store that keeps only whole envelopes.
    virtual std::unique_ptr<ArrivingEnvelope> arriving(const std::shared_ptr<RoomMember>& member,
                                                       SharedBytes bytes) {
        static_cast<void>(member);
        static_cast<void>(bytes);
        return nullptr;
    }
    /// Drops kept envelopes held in this process's memory (those that expire soonest first)
    /// until at most `bytes` of them are left, to make room for messages being received. A
    /// store that keeps nothing in memory has nothing to drop.
    virtual void keepWithin(std::size_t bytes) { static_cast<void>(bytes); }
    /// Stops timers and outstanding work; called once when the relay stops.
    virtual void close() noexcept = 0;

    /// What the store holds in this process, for tests and logs.
    struct Usage {
        std::size_t rooms = 0;
        std::size_t keptEnvelopes = 0;
        std::size_t keptBytes = 0;
    };
    /// May be called from any thread.
    virtual Usage usage() const = 0;
};

}  // namespace quintarrow
