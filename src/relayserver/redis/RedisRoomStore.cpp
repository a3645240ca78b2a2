#include "relayserver/redis/RedisRoomStore.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <random>
#include <span>
#include <string_view>

#include "protocol/RelayMessages.h"

namespace quintarrow {

namespace asio = boost::asio;

namespace {

constexpr auto tickInterval = std::chrono::seconds(2);
constexpr auto relayLifetime = std::chrono::milliseconds(6000);
constexpr auto devicesLifetime = std::chrono::milliseconds(20000);
constexpr auto reconnectDelay = std::chrono::seconds(1);
constexpr auto closeGrace = std::chrono::milliseconds(300);

// KEYS: envelopes, bytes. ARGV: envelope ('' when in pieces), sender, expires (ms), room limit,
// keep for (ms), channel, pieces key ('' when whole), size, piece count. Adds the envelope (or,
// once all its pieces are there, a reference to them), then drops the oldest with their pieces
// while the room is over its bound or the oldest is past its time, never the one just added.
// The notice on the channel names the entry before it, and carries an envelope kept whole (or
// where its pieces are), so that a relay that has read up to there needs no read of the stream.
const RedisScript publishScript(R"lua(
local last = redis.call('XREVRANGE', KEYS[1], '+', '-', 'COUNT', 1)[1]
local previous = last and last[1] or '0-0'
local id
if ARGV[7] == '' then
  id = redis.call('XADD', KEYS[1], '*', 'd', ARGV[1], 's', ARGV[2], 'x', ARGV[3])
else
  if redis.call('HLEN', ARGV[7]) ~= tonumber(ARGV[9]) then
    redis.call('DEL', ARGV[7])
    return redis.error_reply('pieces missing')
  end
  id = redis.call('XADD', KEYS[1], '*', 'p', ARGV[7], 'c', ARGV[9], 'n', ARGV[8], 's', ARGV[2],
                  'x', ARGV[3])
  redis.call('PEXPIRE', ARGV[7], ARGV[5])
end
local total = redis.call('INCRBY', KEYS[2], tonumber(ARGV[8]))
local limit = tonumber(ARGV[4])
local now = redis.call('TIME')
local nowMs = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
local cutoff = nowMs - tonumber(ARGV[5])
while true do
  local oldest = redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', 1)[1]
  if oldest == nil or oldest[1] == id then break end
  local size, expires, pieces = 0, 0, nil
  for i = 1, #oldest[2], 2 do
    local name, value = oldest[2][i], oldest[2][i + 1]
    if name == 'd' then size = string.len(value) end
    if name == 'n' then size = tonumber(value) or 0 end
    if name == 'p' then pieces = value end
    if name == 'x' then expires = tonumber(value) or 0 end
  end
  local added = tonumber(string.match(oldest[1], '^(%d+)'))
  if total <= limit and added >= cutoff and expires > nowMs then break end
  redis.call('XDEL', KEYS[1], oldest[1])
  if pieces then redis.call('DEL', pieces) end
  total = redis.call('DECRBY', KEYS[2], size)
end
redis.call('PEXPIRE', KEYS[1], ARGV[5])
redis.call('PEXPIRE', KEYS[2], ARGV[5])
local notice = 'e' .. id .. ' ' .. previous .. ' ' .. ARGV[3] .. ' ' .. string.len(ARGV[2]) ..
               ' ' .. ARGV[2]
if ARGV[7] == '' then
  notice = notice .. 'd' .. ARGV[1]
else
  notice = notice .. 'p' .. ARGV[9] .. ' ' .. ARGV[8] .. ' ' .. ARGV[7]
end
redis.call('PUBLISH', ARGV[6], notice)
return id
)lua");

// KEYS: devices. ARGV: channel, own field ('' to only sweep), own device, devices lifetime
// (ms), relay key prefix. Drops (and announces) the devices of relays that are gone, adds and
// announces the own device, and returns the others as field, device, field, device, ...
const RedisScript presenceScript(R"lua(
if ARGV[2] ~= '' then redis.call('HSET', KEYS[1], ARGV[2], ARGV[3]) end
local all = redis.call('HGETALL', KEYS[1])
local alive = {}
local others = {}
for i = 1, #all, 2 do
  local field, device = all[i], all[i + 1]
  local relay = string.match(field, '^([^/]+)/') or ''
  if alive[relay] == nil then alive[relay] = redis.call('EXISTS', ARGV[5] .. relay) == 1 end
  if not alive[relay] then
    redis.call('HDEL', KEYS[1], field)
    redis.call('PUBLISH', ARGV[1], 'l' .. field .. ' ' .. device)
  elseif field ~= ARGV[2] then
    table.insert(others, field)
    table.insert(others, device)
  end
end
if ARGV[2] ~= '' then redis.call('PUBLISH', ARGV[1], 'j' .. ARGV[2] .. ' ' .. ARGV[3]) end
if redis.call('EXISTS', KEYS[1]) == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[4]) end
return others
)lua");

// KEYS: devices. ARGV: channel, field, device.
const RedisScript leaveScript(R"lua(
if redis.call('HDEL', KEYS[1], ARGV[2]) == 1 then
  redis.call('PUBLISH', ARGV[1], 'l' .. ARGV[2] .. ' ' .. ARGV[3])
end
return 1
)lua");

const std::string relayKeyPrefix = "quintarrow:relay:";
const std::string channelPrefix = "quintarrow:room:";

std::string channelOf(const std::string& room) { return channelPrefix + room; }
std::string envelopesKey(const std::string& room) { return channelPrefix + room + ":envelopes"; }
std::string bytesKey(const std::string& room) { return channelPrefix + room + ":bytes"; }
std::string devicesKey(const std::string& room) { return channelPrefix + room + ":devices"; }

/// Pieces of one envelope on their way to Redis at a time: enough to keep the connection busy,
/// few enough that other commands wait behind a few MiB at most.
constexpr std::size_t piecesInFlight = 4;

std::int64_t wallMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string streamIDText(const RedisStreamID& id) {
    return std::to_string(id.first) + '-' + std::to_string(id.second);
}

/// XRANGE's bound for the entries after `id`.
std::string afterID(const RedisStreamID& id) {
    // Built piece by piece: GCC 12 at -O3 warns falsely on "(" + s.
    std::string after(1, '(');
    after += streamIDText(id);
    return after;
}

/// The entry a device asks to resume after: a stream id, and not one from the future, which
/// Redis never gave and which would hold back every envelope added until then.
std::optional<RedisStreamID> resumePoint(const RoomMember& member) {
    if (!member.resumeAfter()) return std::nullopt;
    auto id = readStreamID(*member.resumeAfter());
    constexpr std::int64_t clockSkew = 60'000;
    if (!id || id->first > static_cast<std::uint64_t>(wallMilliseconds() + clockSkew)) {
        return std::nullopt;
    }
    return id;
}

std::string randomRelayID() {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id;
    for (int i = 0; i < 16; ++i) id.push_back("0123456789abcdef"[digit(device)]);
    return id;
}

}  // namespace

RedisRoomStore::RedisRoomStore(asio::any_io_executor executor, RedisRoomStoreOptions options)
    : m_executor(executor),
      m_options(std::move(options)),
      m_relayID(randomRelayID()),
      m_ticker(executor),
      m_reconnect(executor),
      m_closing(executor) {
    RedisConnection::check(m_options.address);
    connect();
}

RedisRoomStore::~RedisRoomStore() { close(); }

void RedisRoomStore::connect() {
    m_commands = std::make_unique<RedisConnection>(
        m_executor, m_options.address, RedisConnection::Use::commands, [this] { lost(); });
    m_subscriptions = std::make_unique<RedisConnection>(
        m_executor, m_options.address, RedisConnection::Use::subscriptions, [this] { lost(); });
    // Answered in order: every call on this connection comes after the loads.
    for (const RedisScript* script : {&publishScript, &presenceScript, &leaveScript}) {
        m_commands->command(script->load(), [](auto) {});
    }
    tick();
}

void RedisRoomStore::lost() {
    if (m_closed || !m_commands) return;
    // Every device of this process reconnects; their rooms start afresh on the new connection.
    auto rooms = std::move(m_rooms);
    m_rooms.clear();
    m_roomCount = 0;
    m_adding.clear();
    for (auto& [id, room] : rooms) {
        for (auto& [member, local] : room.members)
            member->drop(sharedBytes(errorMessage(relay_text::storeLost)));
    }
    m_ticker.cancel();
    m_commands.reset();
    m_subscriptions.reset();
    reconnectLater();
}

void RedisRoomStore::reconnectLater() {
    m_reconnect.expires_after(reconnectDelay);
    m_reconnect.async_wait([this](boost::system::error_code ec) {
        if (ec || m_closed) return;
        try {
            connect();
        } catch (const std::exception&) {
            m_commands.reset();
            m_subscriptions.reset();
            reconnectLater();
        }
    });
}

void RedisRoomStore::tick() {
    if (m_closed || !m_commands) return;
    m_commands->command(
        {"SET", relayKeyPrefix + m_relayID, "1", "PX", std::to_string(relayLifetime.count())},
        [](auto) {});
    for (auto& [id, room] : m_rooms) {
        // Kept only until the next read of the room, which a room with no device waiting for
        // one may not have.
        if (!room.fetching) room.publishedHere.clear();
        runScript(presenceScript, {devicesKey(id)},
                  {channelOf(id), "", "", std::to_string(devicesLifetime.count()), relayKeyPrefix},
                  [](auto) {});
    }
    m_ticker.expires_after(tickInterval);
    m_ticker.async_wait([this](boost::system::error_code ec) {
        if (!ec && !m_closed) tick();
    });
}

void RedisRoomStore::join(const std::shared_ptr<RoomMember>& member) {
    if (!m_commands) {
        member->drop(sharedBytes(errorMessage(relay_text::storeLost)));
        return;
    }
    const auto& roomID = member->room();
    auto [room, added] = m_rooms.try_emplace(roomID);
    if (added) {
        ++m_roomCount;
        m_subscriptions->subscribe(channelOf(roomID),
                                   [this](const std::string& channel, const std::string& message) {
                                       onMessage(channel, message);
                                   });
    }
    auto field = m_relayID + "/" + std::to_string(m_nextField++);
    room->second.members[member].field = field;

    runScript(presenceScript, {devicesKey(roomID)},
              {channelOf(roomID), field, relayDeviceJson(member->device()),
               std::to_string(devicesLifetime.count()), relayKeyPrefix},
              [this, member, field](std::optional<RedisValue> answer) {
                  auto* local = arrayAnswerFor(member, field, answer);
                  if (local == nullptr) return;
                  std::vector<RelayDevice> peers;
                  for (auto& [other, device] : readPresentDevices(*answer)) {
                      local->knownPeers.insert(std::move(other));
                      peers.push_back(std::move(device));
                  }
                  member->send(sharedBytes(welcomeMessage(peers)), false);
                  local->welcomed = true;
                  for (const auto& early : std::exchange(local->earlyPresence, {})) {
                      applyPresence(*member, *local, early);
                  }
              });
    // A send-only device gets no envelopes, so its backlog is not even read.
    if (!member->receives()) return;
    const auto after = resumePoint(*member);
    m_commands->command({"XRANGE", envelopesKey(roomID), after ? afterID(*after) : "-", "+"},
                        [this, member, field, after](std::optional<RedisValue> answer) {
                            if (arrayAnswerFor(member, field, answer) == nullptr) return;
                            readPieces(member->room(), readStreamEntries(*answer),
                                       [this, member, field, after](
                                           std::vector<RedisStreamEntry> entries, bool waited) {
                                           auto* local = localMember(member, field);
                                           if (local == nullptr) return;
                                           local->cursor = after.value_or(RedisStreamID{0, 0});
                                           deliver(*member, *local, entries, true);
                                           // Entries fetched for the others while its pieces were
                                           // read came before it had a cursor.
                                           if (waited) fetch(member->room());
                                       });
                        });
}

void RedisRoomStore::leave(const std::shared_ptr<RoomMember>& member) {
    auto room = m_rooms.find(member->room());
    if (room == m_rooms.end()) return;
    auto found = room->second.members.find(member);
    if (found == room->second.members.end()) return;
    if (m_commands) {
        runScript(leaveScript, {devicesKey(room->first)},
                  {channelOf(room->first), found->second.field, relayDeviceJson(member->device())},
                  [](auto) {});
    }
    room->second.members.erase(found);
    if (room->second.members.empty()) {
        if (m_subscriptions) m_subscriptions->unsubscribe(channelOf(room->first));
        m_rooms.erase(room);
        --m_roomCount;
    }
}

/// Hands the pieces of an arriving envelope to the store as they fill.
class RedisRoomStore::Arriving final : public ArrivingEnvelope {
public:
    Arriving(RedisRoomStore& store, std::shared_ptr<PiecesUpload> upload)
        : m_store(store), m_upload(std::move(upload)) {}
    ~Arriving() override {
        if (m_upload->published || m_store.m_closed) return;
        m_upload->abandoned = true;
        m_store.sendPieces(m_upload);
    }
    Arriving(const Arriving&) = delete;
    Arriving& operator=(const Arriving&) = delete;

    void grew() override {
        m_upload->ready = m_upload->envelope.bytes->pieces().size() - 1;
        m_store.sendPieces(m_upload);
    }

    const std::shared_ptr<PiecesUpload>& upload() const { return m_upload; }

private:
    RedisRoomStore& m_store;
    std::shared_ptr<PiecesUpload> m_upload;
};

std::unique_ptr<ArrivingEnvelope> RedisRoomStore::arriving(
    const std::shared_ptr<RoomMember>& member, SharedBytes bytes) {
    if (!m_commands) return nullptr;
    auto upload = std::make_shared<PiecesUpload>();
    upload->member = member;
    upload->envelope.bytes = std::move(bytes);
    upload->key = newPiecesKey(member->room());
    auto arriving = std::make_unique<Arriving>(*this, std::move(upload));
    arriving->grew();
    return arriving;
}

void RedisRoomStore::publish(const std::shared_ptr<RoomMember>& member,
                             PublishedEnvelope envelope) {
    if (!m_commands) {
        member->drop(sharedBytes(errorMessage(relay_text::storeLost)));
        return;
    }
    // Its pieces may be on their way already; else a large envelope goes in pieces from here.
    std::shared_ptr<PiecesUpload> upload;
    if (auto* arrived = dynamic_cast<Arriving*>(envelope.arrived.get());
        arrived && arrived->upload()->envelope.bytes == envelope.bytes) {
        upload = arrived->upload();
    } else {
        upload = std::make_shared<PiecesUpload>();
        upload->member = member;
        // A large envelope goes in pieces, each a short command for Redis, and is added to the
        // stream only once all of them are there.
        if (envelope.bytes->pieces().size() > 1) {
            upload->key = newPiecesKey(member->room());
        }
    }
    upload->expires = wallMilliseconds() + m_options.keepFor.count();
    if (envelope.expiresAt) upload->expires = std::min(upload->expires, *envelope.expiresAt);
    upload->ready = envelope.bytes->pieces().size();
    upload->published = true;
    upload->queued = !upload->key.empty() || m_adding.contains(member);
    if (upload->queued) m_adding[member].push_back(upload);
    upload->envelope = std::move(envelope);
    upload->envelope.arrived.reset();
    sendPieces(upload);
}

std::string RedisRoomStore::piecesKeyPrefix(const std::string& roomID) const {
    return channelPrefix + roomID + ":pieces:" + m_relayID + "/";
}

std::string RedisRoomStore::newPiecesKey(const std::string& roomID) {
    return piecesKeyPrefix(roomID) + std::to_string(m_nextPieces++);
}

void RedisRoomStore::sendPieces(const std::shared_ptr<PiecesUpload>& upload) {
    const auto& pieces = upload->envelope.bytes->pieces();
    if (upload->failed || upload->abandoned) {
        if (upload->inFlight > 0) return;
        if (!upload->deleted && m_commands) {
            m_commands->command({"DEL", upload->key}, [](auto) {});
            upload->deleted = true;
        }
        if (upload->published && !upload->settled) {
            upload->member->send(sharedBytes(errorMessage(relay_text::envelopeNotKept)), false);
            settle(upload);
        }
        return;
    }
    if (upload->published &&
        (upload->key.empty() || (upload->next == pieces.size() && upload->inFlight == 0))) {
        settle(upload);
        return;
    }
    if (!m_commands) return;  // its device is dropped, and sends it again
    while (upload->inFlight < piecesInFlight && upload->next < upload->ready) {
        const std::size_t index = upload->next++;
        const std::string field = std::to_string(index);
        const std::string_view piece[] = {"HSET", upload->key, field, pieces[index]};
        ++upload->inFlight;
        m_commands->command(
            std::span<const std::string_view>(piece),
            [this, upload](std::optional<RedisValue> answer) {
                --upload->inFlight;
                if (!answer || answer->kind == RedisValue::Kind::error) {
                    upload->failed = true;
                }
                if (!m_closed) sendPieces(upload);
            },
            upload->envelope.bytes);
        // Pieces of a relay that dies before the entry is added go on their own.
        if (index == 0) {
            m_commands->command(
                {"PEXPIRE", upload->key,
                 std::to_string(std::max<std::int64_t>(1, m_options.keepFor.count()))},
                [](auto) {});
        }
    }
}

void RedisRoomStore::settle(const std::shared_ptr<PiecesUpload>& upload) {
    upload->settled = true;
    if (upload->queued) {
        addInOrder(upload->member);
    } else if (!upload->failed) {
        addEntry(*upload);
    }
}

void RedisRoomStore::addInOrder(const std::shared_ptr<RoomMember>& member) {
    auto adding = m_adding.find(member);
    if (adding == m_adding.end()) return;
    auto& uploads = adding->second;
    while (!uploads.empty() && uploads.front()->settled) {
        const auto upload = std::move(uploads.front());
        uploads.pop_front();
        if (!upload->failed) addEntry(*upload);
    }
    if (uploads.empty()) m_adding.erase(adding);
}

void RedisRoomStore::addEntry(const PiecesUpload& upload) {
    if (!m_commands) return;
    const auto& member = upload.member;
    const auto& roomID = member->room();
    const auto& bytes = upload.envelope.bytes;
    runScript(
        publishScript, {envelopesKey(roomID), bytesKey(roomID)},
        {upload.key.empty() ? bytes->joined() : std::string(), member->device().id,
         std::to_string(upload.expires), std::to_string(m_options.roomByteLimit),
         std::to_string(std::max<std::int64_t>(1, m_options.keepFor.count())), channelOf(roomID),
         upload.key, std::to_string(bytes->size()), std::to_string(bytes->pieces().size())},
        [this, member, id = upload.envelope.id, bytes](std::optional<RedisValue> answer) {
            if (!answer || answer->kind != RedisValue::Kind::string) {
                member->send(sharedBytes(errorMessage(relay_text::envelopeNotKept)), false);
                return;
            }
            // This process's devices in the room get it from here, not from Redis.
            auto room = m_rooms.find(member->room());
            if (auto entry = readStreamID(answer->text);
                entry && bytes->pieces().size() > 1 && room != m_rooms.end()) {
                room->second.publishedHere[*entry] = bytes;
            }
            member->send(sharedBytes(ackMessage(id)), false);
        });
}

void RedisRoomStore::close() noexcept {
    if (m_closed) return;
    m_closed = true;
    m_ticker.cancel();
    m_reconnect.cancel();
    // The connections are the relay's last work: once they are gone, its thread can end.
    m_subscriptions.reset();
    if (!m_commands) return;
    // Goes at once, so that the devices of this process are gone from their rooms at the next
    // look of another process. A Redis that does not take it in a moment leaves the key to
    // expire instead of holding up the stop.
    m_commands->command({"DEL", relayKeyPrefix + m_relayID}, [](auto) {});
    m_closing.expires_after(closeGrace);
    m_closing.async_wait([this](boost::system::error_code ec) {
        if (!ec) m_commands.reset();
    });
}

void RedisRoomStore::runScript(const RedisScript& script, std::vector<std::string> keys,
                               std::vector<std::string> arguments, RedisConnection::Answer answer) {
    m_commands->command(script.call(std::move(keys), std::move(arguments)),
                        [this, answer = std::move(answer)](std::optional<RedisValue> reply) {
                            // Scripts flushed under a running store: start afresh, which loads
                            // them again, as after a lost connection.
                            if (reply && reply->kind == RedisValue::Kind::error &&
                                reply->text.starts_with("NOSCRIPT")) {
                                answer(std::nullopt);
                                // Not from inside the connection's own callback.
                                asio::post(m_executor, [this] { lost(); });
                                return;
                            }
                            answer(std::move(reply));
                        });
}

RoomStore::Usage RedisRoomStore::usage() const { return {m_roomCount.load(), 0, 0}; }

RedisRoomStore::LocalMember* RedisRoomStore::localMember(const std::shared_ptr<RoomMember>& member,
                                                         const std::string& field) {
    if (m_closed) return nullptr;
    auto room = m_rooms.find(member->room());
    if (room == m_rooms.end()) return nullptr;
    auto found = room->second.members.find(member);
    if (found == room->second.members.end() || found->second.field != field) return nullptr;
    return &found->second;
}

RedisRoomStore::LocalMember* RedisRoomStore::arrayAnswerFor(
    const std::shared_ptr<RoomMember>& member, const std::string& field,
    const std::optional<RedisValue>& answer) {
    auto* local = localMember(member, field);
    if (local == nullptr) return nullptr;
    if (!answer || answer->kind != RedisValue::Kind::array) {
        member->drop(sharedBytes(errorMessage(relay_text::storeLost)));
        return nullptr;
    }
    return local;
}

void RedisRoomStore::onMessage(const std::string& channel, const std::string& message) {
    if (!channel.starts_with(channelPrefix) || message.empty()) return;
    auto roomID = channel.substr(channelPrefix.size());
    auto room = m_rooms.find(roomID);
    if (room == m_rooms.end()) return;
    if (message.starts_with('e')) {
        auto notice = readEntryNotice(message);
        if (!notice || !deliverAnnounced(roomID, room->second, *notice)) fetch(roomID);
        return;
    }
    for (auto& [member, local] : room->second.members) {
        if (local.welcomed) {
            applyPresence(*member, local, message);
        } else {
            local.earlyPresence.push_back(message);
        }
    }
}

void RedisRoomStore::applyPresence(RoomMember& member, LocalMember& local,
                                   const std::string& message) {
    auto presence = readPresence(message);
    if (!presence || presence->field == local.field) return;
    if (presence->joined && local.knownPeers.insert(presence->field).second) {
        member.send(sharedBytes(presenceMessage("peer-joined", presence->device)), false);
    } else if (!presence->joined && local.knownPeers.erase(presence->field) == 1) {
        member.send(sharedBytes(presenceMessage("peer-left", presence->device)), false);
    }
}

void RedisRoomStore::fetch(const std::string& roomID) {
    auto room = m_rooms.find(roomID);
    if (room == m_rooms.end() || !m_commands) return;
    if (room->second.fetching) {
        room->second.fetchAgain = true;
        return;
    }
    std::optional<RedisStreamID> from;
    for (const auto& [member, local] : room->second.members) {
        if (member->receives() && local.cursor && (!from || *local.cursor < *from)) {
            from = local.cursor;
        }
    }
    // Devices whose backlog is still on its way get these entries with it.
    if (!from) return;
    room->second.fetching = true;
    m_commands->command({"XRANGE", envelopesKey(roomID), afterID(*from), "+"},
                        [this, roomID](std::optional<RedisValue> answer) {
                            if (m_closed) return;
                            std::vector<RedisStreamEntry> entries;
                            if (answer && answer->kind == RedisValue::Kind::array) {
                                entries = readStreamEntries(*answer);
                            }
                            readPieces(roomID, std::move(entries),
                                       [this, roomID](std::vector<RedisStreamEntry> read, bool) {
                                           delivered(roomID, read);
                                       });
                        });
}

bool RedisRoomStore::deliverAnnounced(const std::string& roomID, LocalRoom& room,
                                      const RedisEntryNotice& notice) {
    if (room.fetching || (!notice.bytes && !notice.pieces)) return false;
    // This process's own envelope is held here once the script has answered, which may be after
    // its notice: reading the stream first puts it after that answer.
    if (notice.pieces && notice.pieces->key.starts_with(piecesKeyPrefix(roomID))) return false;
    // Every device must have read up to the entry before it (or past it): one still waiting for
    // its backlog, or behind, may be missing entries that only the stream has.
    bool receivers = false;
    for (const auto& [member, local] : room.members) {
        if (!member->receives()) continue;
        if (!local.cursor || (*local.cursor != notice.previous && *local.cursor < notice.id)) {
            return false;
        }
        receivers = true;
    }
    std::vector<RedisStreamEntry> entries{
        {notice.id, nullptr, notice.pieces, notice.sender, notice.expires}};
    if (notice.pieces) {
        // Devices that only send get nothing, so there is nothing to read for them.
        if (!receivers) return true;
        // Read as a fetch is: notices that come meanwhile are read after it, not beside it.
        room.fetching = true;
        readPieces(
            roomID, std::move(entries),
            [this, roomID](std::vector<RedisStreamEntry> read, bool) { delivered(roomID, read); });
        return true;
    }
    entries.front().bytes = std::make_shared<const MessageBytes>(std::string(*notice.bytes));
    for (auto& [member, local] : room.members) {
        if (local.cursor) deliver(*member, local, entries, false);
    }
    return true;
}

void RedisRoomStore::delivered(const std::string& roomID,
                               const std::vector<RedisStreamEntry>& entries) {
    auto room = m_rooms.find(roomID);
    if (m_closed || room == m_rooms.end()) return;
    room->second.fetching = false;
    for (auto& [member, local] : room->second.members) {
        if (local.cursor) deliver(*member, local, entries, false);
    }
    if (!entries.empty()) {
        auto& published = room->second.publishedHere;
        published.erase(published.begin(), published.upper_bound(entries.back().id));
    }
    if (std::exchange(room->second.fetchAgain, false)) fetch(roomID);
}

void RedisRoomStore::readPieces(const std::string& roomID, std::vector<RedisStreamEntry> entries,
                                ReadEntries then) {
    // Most reads hold only whole envelopes: they go on at once, with nothing to set up.
    if (std::none_of(entries.begin(), entries.end(),
                     [](const RedisStreamEntry& entry) { return entry.pieces.has_value(); })) {
        then(std::move(entries), false);
        return;
    }
    auto check = std::make_shared<PiecesCheck>();
    check->entries = std::move(entries);
    check->then = std::move(then);
    check->download = std::make_shared<PiecesDownload>();
    auto room = m_rooms.find(roomID);
    for (std::size_t i = 0; i < check->entries.size(); ++i) {
        auto& entry = check->entries[i];
        if (entry.bytes || !entry.pieces || !m_commands) continue;
        if (room != m_rooms.end()) {
            auto published = room->second.publishedHere.find(entry.id);
            if (published != room->second.publishedHere.end()) {
                entry.bytes = published->second;
                continue;
            }
        }
        // Handed on before its pieces are read, so that they go out as they come; only while
        // all of them are there, since half an envelope cannot be taken back. Its first pieces
        // are asked for right behind the count, whose answer comes first.
        auto bytes = MessageBytes::filling(entry.pieces->size, entry.pieces->count);
        check->download->fillings.push_back({bytes, entry.pieces->key, entry.pieces->count});
        ++check->pending;
        m_commands->command(
            {"HLEN", entry.pieces->key}, [this, check, i, bytes](std::optional<RedisValue> answer) {
                auto& checked = check->entries[i];
                if (answer && answer->kind == RedisValue::Kind::integer &&
                    static_cast<unsigned long long>(answer->integer) == checked.pieces->count) {
                    checked.bytes = bytes;
                } else {
                    bytes->failFilling();
                }
                if (--check->pending > 0 || m_closed) return;
                check->then(std::move(check->entries), true);
            });
    }
    if (check->pending == 0) {
        check->then(std::move(check->entries), false);
        return;
    }
    requestPieces(check->download);
}

void RedisRoomStore::requestPieces(const std::shared_ptr<PiecesDownload>& download) {
    // A few at a time, as they are written: Redis answering every piece at once would copy
    // them all into its output buffer while everyone else waits.
    auto& fillings = download->fillings;
    while (m_commands && download->inFlight < piecesInFlight &&
           download->nextFilling < fillings.size()) {
        auto& filling = fillings[download->nextFilling];
        if (filling.bytes->failed()) {
            ++download->nextFilling;
            download->nextPiece = 0;
            continue;
        }
        const std::size_t piece = download->nextPiece++;
        if (download->nextPiece == filling.count) {
            ++download->nextFilling;
            download->nextPiece = 0;
        }
        ++download->inFlight;
        m_commands->command(
            {"HGET", filling.key, std::to_string(piece)},
            [this, download, bytes = filling.bytes](std::optional<RedisValue> answer) {
                --download->inFlight;
                // Pieces trimmed or expired since the entry was read: the envelope fails.
                if (answer && answer->kind == RedisValue::Kind::string) {
                    bytes->fill(answer->text);
                    reuseRedisText(std::move(answer->text));
                } else {
                    bytes->failFilling();
                }
                if (!m_closed) requestPieces(download);
            });
    }
}

RedisRoomStore::PiecesDownload::~PiecesDownload() {
    // Pieces never asked for, on a connection that is gone, will not come.
    for (auto& filling : fillings) filling.bytes->failFilling();
}

void RedisRoomStore::deliver(RoomMember& member, LocalMember& local,
                             const std::vector<RedisStreamEntry>& entries, bool backlog) {
    auto now = wallMilliseconds();
    for (const auto& entry : entries) {
        if (entry.id <= *local.cursor) continue;
        local.cursor = entry.id;
        if (!member.receives() || !entry.bytes || entry.expires <= now) continue;
        if (entry.sender == member.device().id) continue;
        auto position =
            member.resumeAfter() ? sharedBytes(positionMessage(streamIDText(entry.id))) : nullptr;
        deliverEnvelope(member, entry.bytes, position, backlog);
    }
}

}  // namespace quintarrow
