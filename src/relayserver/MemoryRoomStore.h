#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "relayserver/RoomStore.h"

namespace quintarrow {

/// The bounds of a `MemoryRoomStore`.
struct MemoryRoomStoreOptions {
    /// Bytes kept per room; the oldest go first, the newest stays even when it alone is larger.
    std::size_t roomByteLimit = 0;
    /// Bytes kept in all rooms together; the envelopes that expire soonest go first.
    std::size_t totalByteLimit = 0;
    /// How long an envelope is kept at most; its header's `expiresAt` may shorten that.
    std::chrono::milliseconds keepFor{0};
};

/// Rooms in this process's memory: nothing survives the process, nothing is shared with other
/// relay processes. Expired envelopes go on a timer of the given executor, and a room goes with
/// its last device and its last kept envelope. An envelope's position is `mEPOCH-N`: this
/// process's random epoch, so that a position from another run means nothing here, and the
/// envelope's number in the order of publishing.
class MemoryRoomStore final : public RoomStore {
public:
    MemoryRoomStore(boost::asio::any_io_executor executor, MemoryRoomStoreOptions options);

    void join(const std::shared_ptr<RoomMember>& member) override;
    void leave(const std::shared_ptr<RoomMember>& member) override;
    void publish(const std::shared_ptr<RoomMember>& member, PublishedEnvelope envelope) override;
    void keepWithin(std::size_t bytes) override;
    void close() noexcept override;
    Usage usage() const override;

private:
    using Clock = std::chrono::steady_clock;

    struct Kept {
        std::uint64_t sequence = 0;
        std::string senderDevice;
        SharedBytes bytes;
        Clock::time_point deadline;
    };
    struct Room {
        std::set<std::shared_ptr<RoomMember>> members;
        std::deque<Kept> kept;
        std::size_t keptBytes = 0;
    };
    using Rooms = std::map<std::string, Room, std::less<>>;
    using Expiry = std::tuple<Clock::time_point, std::string, std::uint64_t>;

    /// Removes the kept envelope `sequence` of the room, if it is still there.
    void drop(Rooms::iterator room, std::uint64_t sequence);
    void dropFront(Rooms::iterator room);
    void eraseIfUnused(Rooms::iterator room);
    /// Drops the envelopes that expire soonest, all but `spared` (a sequence number), until the
    /// bytes kept are within `bytes`.
    void dropSoonestExpiring(std::size_t bytes, std::optional<std::uint64_t> spared);
    void armExpiryTimer();
    std::string positionOf(std::uint64_t sequence) const;
    /// The sequence number that `position` names in this run, if it names one.
    std::optional<std::uint64_t> sequenceOf(const std::string& position) const;
    void expire();

    MemoryRoomStoreOptions m_options;
    Rooms m_rooms;
    std::set<Expiry> m_expiries;
    boost::asio::steady_timer m_expiryTimer;
    std::optional<Clock::time_point> m_armedFor;
    std::string m_epoch;
    std::uint64_t m_nextSequence = 0;
    bool m_closed = false;
    std::atomic<std::size_t> m_roomCount{0};
    std::atomic<std::size_t> m_keptEnvelopes{0};
    std::atomic<std::size_t> m_keptBytes{0};
};

}  // namespace quintarrow
