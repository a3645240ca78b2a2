/*
 * Keeps each room's present members and recent envelopes in memory, so that a device that joins
 * later still gets what was published before. Publishing numbers an envelope, files it under its
 * room and in an index ordered by deadline, trims both byte bounds, then delivers and acknowledges
 * it; joining replays what is kept. The per-room queue, the deadline index and the byte counters
 * describe the same envelopes and must change together, which removal does in one place. There is
 * no lock around them, so calls and the timer's handler must not run at the same time.
 */
#include "relayserver/MemoryRoomStore.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <vector>

#include "protocol/RelayMessages.h"

namespace quintarrow {

MemoryRoomStore::MemoryRoomStore(boost::asio::any_io_executor executor,
                                 MemoryRoomStoreOptions options)
    : m_options(options), m_expiryTimer(std::move(executor)) {
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    for (int i = 0; i < 16; ++i) m_epoch.push_back("0123456789abcdef"[digit(random)]);
}

std::string MemoryRoomStore::positionOf(std::uint64_t sequence) const {
    return 'm' + m_epoch + '-' + std::to_string(sequence);
}

// A position counts only if this run gave it out: the epoch must match, the rest must be digits to
// the very end, and the number must be below the next one to assign. With `m_nextSequence` at 5, a
// suffix of 4 is accepted, while 5, "4x" and an empty suffix give nothing.
std::optional<std::uint64_t> MemoryRoomStore::sequenceOf(const std::string& position) const {
    const std::string prefix = 'm' + m_epoch + '-';
    if (!position.starts_with(prefix)) return std::nullopt;
    std::uint64_t sequence = 0;
    const char* end = position.data() + position.size();
    auto [stop, error] = std::from_chars(position.data() + prefix.size(), end, sequence);
    if (error != std::errc() || stop != end || sequence >= m_nextSequence) return std::nullopt;
    return sequence;
}

void MemoryRoomStore::join(const std::shared_ptr<RoomMember>& member) {
    auto [room, added] = m_rooms.try_emplace(member->room());
    if (added) ++m_roomCount;
    // The peers are gathered before the member is inserted, so its welcome does not list itself
    // and it gets no notice of its own arrival.
    std::vector<RelayDevice> peers;
    for (const auto& other : room->second.members) peers.push_back(other->device());
    member->send(sharedBytes(welcomeMessage(peers)), false);
    auto joined = sharedBytes(presenceMessage("peer-joined", member->device()));
    for (const auto& other : room->second.members) other->send(joined, false);
    room->second.members.insert(member);
    if (!member->receives()) return;
    // A position that cannot be resolved resumes from nothing: the member gets every kept envelope
    // that others sent, rather than missing some.
    const auto after = member->resumeAfter() ? sequenceOf(*member->resumeAfter()) : std::nullopt;
    for (const auto& kept : room->second.kept) {
        // A device's own envelopes are not replayed to it, matched by device id because it may
        // have published them over an earlier connection.
        if (kept.senderDevice == member->device().id) continue;
        if (after && kept.sequence <= *after) continue;
        auto position = member->resumeAfter()
                            ? sharedBytes(positionMessage(positionOf(kept.sequence)))
                            : nullptr;
        deliverEnvelope(*member, kept.bytes, position, true);
    }
}

void MemoryRoomStore::leave(const std::shared_ptr<RoomMember>& member) {
    auto room = m_rooms.find(member->room());
    // A member that is not in the room, or has already left, ends here, so peers hear of a
    // departure once.
    if (room == m_rooms.end() || room->second.members.erase(member) == 0) return;
    auto left = sharedBytes(presenceMessage("peer-left", member->device()));
    for (const auto& other : room->second.members) other->send(left, false);
    eraseIfUnused(room);
}

void MemoryRoomStore::publish(const std::shared_ptr<RoomMember>& member,
                              PublishedEnvelope envelope) {
    auto room = m_rooms.find(member->room());
    if (room == m_rooms.end() || !room->second.members.contains(member)) return;
    auto now = Clock::now();
    auto deadline = now + m_options.keepFor;
    // The header's expiry can only shorten the stay. With `keepFor` at 60000 ms, an expiry 5000 ms
    // ahead gives 5 s, one 90000 ms ahead gives 60 s, and one already past gives a deadline of
    // now; the envelope still goes to the members present.
    if (envelope.expiresAt) {
        auto wallNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
        // Compared in the wall clock's terms, counted on the steady clock from here on.
        auto left = std::chrono::milliseconds(std::max<std::int64_t>(
            0, std::min<std::int64_t>(*envelope.expiresAt - wallNow, m_options.keepFor.count())));
        deadline = std::min(deadline, now + left);
    }
    auto sequence = m_nextSequence++;
    auto size = envelope.bytes->size();
    room->second.kept.push_back({sequence, member->device().id, envelope.bytes, deadline});
    room->second.keptBytes += size;
    m_keptBytes += size;
    ++m_keptEnvelopes;
    m_expiries.emplace(deadline, room->first, sequence);

    // The newest envelope stays even when it alone exceeds a bound, so that an ack always means
    // that the envelope is kept.
    while (room->second.keptBytes > m_options.roomByteLimit && room->second.kept.size() > 1) {
        dropFront(room);
    }
    // Room for the total is made in any room, this one included, but never by dropping the
    // envelope just numbered.
    dropSoonestExpiring(m_options.totalByteLimit, sequence);

    const auto position = sharedBytes(positionMessage(positionOf(sequence)));
    for (const auto& other : room->second.members) {
        if (other != member && other->receives()) {
            deliverEnvelope(*other, envelope.bytes, position, false);
        }
    }
    member->send(sharedBytes(ackMessage(envelope.id)), false);
    armExpiryTimer();
}

void MemoryRoomStore::keepWithin(std::size_t bytes) { dropSoonestExpiring(bytes, std::nullopt); }

// An empty `spared` equals no sequence number, so `keepWithin` may drop everything. With a spared
// envelope the bytes can stay above the bound, since the loop also ends when the index does.
void MemoryRoomStore::dropSoonestExpiring(std::size_t bytes, std::optional<std::uint64_t> spared) {
    for (auto next = m_expiries.begin(); m_keptBytes > bytes && next != m_expiries.end();) {
        // The entry is copied, because `drop` erases it from the index while its room and number
        // are still needed.
        auto [when, roomID, candidate] = *next++;
        if (candidate == spared) continue;
        auto owner = m_rooms.find(roomID);
        drop(owner, candidate);
        // A room may have lost its last envelope; the spared one's room still has that one.
        if (owner != m_rooms.end()) eraseIfUnused(owner);
        next = m_expiries.upper_bound(Expiry{when, roomID, candidate});
    }
}

// Kept envelopes stay where they are; the flag stops a later publish from arming the timer again.
void MemoryRoomStore::close() noexcept {
    m_closed = true;
    m_expiryTimer.cancel();
}

// The three counters are read one after another, so they need not describe the same moment.
RoomStore::Usage MemoryRoomStore::usage() const {
    return {m_roomCount.load(), m_keptEnvelopes.load(), m_keptBytes.load()};
}

// Binary search works because `publish` appends ever larger numbers and removal keeps their order.
// The room itself stays even when this empties it; callers that may have taken its last envelope
// follow with `eraseIfUnused`.
void MemoryRoomStore::drop(Rooms::iterator room, std::uint64_t sequence) {
    if (room == m_rooms.end()) return;
    auto& kept = room->second.kept;
    auto found = std::lower_bound(kept.begin(), kept.end(), sequence,
                                  [](const Kept& k, std::uint64_t s) { return k.sequence < s; });
    if (found == kept.end() || found->sequence != sequence) return;
    // The index key is built from the kept deadline, so this must come before the envelope is
    // erased.
    m_expiries.erase(Expiry{found->deadline, room->first, sequence});
    auto size = found->bytes->size();
    room->second.keptBytes -= size;
    m_keptBytes -= size;
    --m_keptEnvelopes;
    kept.erase(found);
}

void MemoryRoomStore::dropFront(Rooms::iterator room) {
    drop(room, room->second.kept.front().sequence);
}

void MemoryRoomStore::eraseIfUnused(Rooms::iterator room) {
    if (!room->second.members.empty() || !room->second.kept.empty()) return;
    m_rooms.erase(room);
    --m_roomCount;
}

void MemoryRoomStore::armExpiryTimer() {
    if (m_closed || m_expiries.empty()) return;
    auto earliest = std::get<0>(*m_expiries.begin());
    // A wait that ends too early does no harm: armed for second 5 when the earliest deadline is
    // now 9, it finds nothing due and arms for 9. Only an earlier deadline needs the timer set
    // anew.
    if (m_armedFor && *m_armedFor <= earliest) return;
    m_armedFor = earliest;
    m_expiryTimer.expires_at(earliest);
    m_expiryTimer.async_wait([this](boost::system::error_code ec) {
        // Setting a new expiry cancels the old wait, whose handler ends here and leaves
        // `m_armedFor` to the wait that replaced it.
        if (ec || m_closed) return;
        m_armedFor.reset();
        expire();
    });
}

void MemoryRoomStore::expire() {
    auto now = Clock::now();
    while (!m_expiries.empty() && std::get<0>(*m_expiries.begin()) <= now) {
        auto [when, roomID, sequence] = *m_expiries.begin();
        // Erased before the room is looked up, so that the loop moves on even when there is no
        // such room; `drop` then finds nothing left to erase in the index.
        m_expiries.erase(m_expiries.begin());
        auto room = m_rooms.find(roomID);
        if (room == m_rooms.end()) continue;
        drop(room, sequence);
        eraseIfUnused(room);
    }
    armExpiryTimer();
}

}  // namespace quintarrow
