#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "relayserver/RoomStore.h"
#include "relayserver/redis/RedisConnection.h"
#include "relayserver/redis/RedisReplies.h"
#include "relayserver/redis/RedisScript.h"

namespace quintarrow {

/// The bounds of a `RedisRoomStore`.
struct RedisRoomStoreOptions {
    RedisAddress address;
    /// Bytes kept per room; the oldest go first, the newest stays even when it alone is larger.
    std::size_t roomByteLimit = 0;
    /// How long an envelope is kept at most; its header's `expiresAt` may shorten that.
    std::chrono::milliseconds keepFor{0};
};

/// Rooms in Redis, shared by every relay process that uses the same server:
///
/// - `quintarrow:room:R:envelopes`, a stream of the room's kept envelopes (fields `d` the
///   envelope, `s` the sender's device id, `x` when it expires in milliseconds since 1970),
///   and `quintarrow:room:R:bytes`, the bytes in it; trimmed on every publish to the room bound
///   and the retention, both keys expiring with the retention after the last publish;
/// - `quintarrow:room:R:pieces:RELAY/N`, for an envelope larger than one piece (1 MiB): a hash
///   of its pieces, fields `0`, `1`, … Its stream entry, added once every piece is there, has
///   `p` (this key), `c` (the number of pieces) and `n` (the size) instead of `d`; the key is
///   trimmed with the entry and expires with the retention. Each piece is one short command,
///   so that other devices and relays never wait long behind a large envelope;
/// - `quintarrow:room:R:devices`, a hash of the devices in the room, one field per connection
///   (`RELAY/N`: the relay process's random id, a number) with the device as JSON;
/// - `quintarrow:relay:RELAY`, which each relay process keeps alive while it runs: devices of a
///   relay whose key has expired are dropped (and announced as gone) by the next process that
///   looks at the room;
/// - channel `quintarrow:room:R`: `eID PREVIOUS EXPIRES LENGTH SENDER`, then `dENVELOPE` or
///   `pCOUNT SIZE KEY`, when an entry was added (see `RedisEntryNotice`); `jFIELD JSON` and
///   `lFIELD JSON` when a device joined or left. A bare `e`, as older relays send, is read as a
///   notice without details.
///
/// An envelope's position in its room is its stream entry id, the same on every relay process
/// and after a restart. An envelope is acknowledged once Redis has added it. Each process reads
/// new entries of the rooms it has devices in, in stream order, when told on the channel; an
/// envelope that directly follows what every device of the room has had comes with its notice,
/// and one kept in pieces goes out to the devices as its pieces are read. When a connection to
/// Redis is lost, every device of this process gets an `error` and is disconnected (so that it
/// reconnects), and the store connects again.
class RedisRoomStore final : public RoomStore {
public:
    /// Checks that Redis answers; throws `std::runtime_error` saying why not.
    RedisRoomStore(boost::asio::any_io_executor executor, RedisRoomStoreOptions options);
    ~RedisRoomStore() override;

    void join(const std::shared_ptr<RoomMember>& member) override;
    void leave(const std::shared_ptr<RoomMember>& member) override;
    void publish(const std::shared_ptr<RoomMember>& member, PublishedEnvelope envelope) override;
    std::unique_ptr<ArrivingEnvelope> arriving(const std::shared_ptr<RoomMember>& member,
                                               SharedBytes bytes) override;
    void close() noexcept override;
    Usage usage() const override;

private:
    struct LocalMember {
        std::string field;
        bool welcomed = false;
        /// The last stream entry handled for it; unset until its backlog has come.
        std::optional<RedisStreamID> cursor;
        std::set<std::string> knownPeers;
        /// Presence that came before the welcome, applied after it.
        std::vector<std::string> earlyPresence;
    };
    struct LocalRoom {
        std::map<std::shared_ptr<RoomMember>, LocalMember> members;
        bool fetching = false;
        bool fetchAgain = false;
        /// Large envelopes this process added, by entry: its own devices get them without
        /// reading them back.
        std::map<RedisStreamID, SharedBytes> publishedHere;
    };
    /// An envelope on its way to Redis, from its first whole piece while it still arrives.
    struct PiecesUpload {
        std::shared_ptr<RoomMember> member;
        PublishedEnvelope envelope;
        std::int64_t expires = 0;
        /// Where its pieces go; empty for an envelope small enough to go whole.
        std::string key;
        /// Pieces that may go: the whole ones while it arrives, all once published.
        std::size_t ready = 0;
        std::size_t next = 0;
        std::size_t inFlight = 0;
        bool published = false;
        /// Its device went, or the message was not an envelope to keep.
        bool abandoned = false;
        bool failed = false;
        bool deleted = false;
        /// Published, and all of it in Redis or failed: its entry may be added in its turn.
        bool settled = false;
        /// Waits in its member's turn (see `m_adding`), being in pieces or behind one that is.
        bool queued = false;
    };
    class Arriving;
    /// Entries with their bytes (still filling when read from Redis), and whether that took a
    /// wait for Redis.
    using ReadEntries = std::function<void(std::vector<RedisStreamEntry>, bool)>;
    /// The pieces of entries being read from Redis, into the entries' bytes as they come.
    struct PiecesDownload {
        struct Filling {
            std::shared_ptr<MessageBytes> bytes;
            std::string key;
            std::size_t count = 0;
        };
        std::vector<Filling> fillings;
        /// The next piece to ask for.
        std::size_t nextFilling = 0;
        std::size_t nextPiece = 0;
        std::size_t inFlight = 0;

        PiecesDownload() = default;
        PiecesDownload(const PiecesDownload&) = delete;
        PiecesDownload& operator=(const PiecesDownload&) = delete;
        ~PiecesDownload();
    };
    /// Entries whose pieces are checked to be all there before they are handed on.
    struct PiecesCheck {
        std::vector<RedisStreamEntry> entries;
        ReadEntries then;
        std::size_t pending = 0;
        std::shared_ptr<PiecesDownload> download;
    };

    /// Runs one of the store's scripts by its SHA-1 on the command connection.
    void runScript(const RedisScript& script, std::vector<std::string> keys,
                   std::vector<std::string> arguments, RedisConnection::Answer answer);
    void connect();
    void lost();
    void reconnectLater();
    void tick();
    void onMessage(const std::string& channel, const std::string& message);
    void applyPresence(RoomMember& member, LocalMember& local, const std::string& message);
    void fetch(const std::string& roomID);
    /// Hands the envelope of a notice (or its pieces as they are read) to the room's devices
    /// when it directly follows what each has had; false when the stream must be read instead.
    bool deliverAnnounced(const std::string& roomID, LocalRoom& room,
                          const RedisEntryNotice& notice);
    /// Hands the fetched entries to the room's devices, and fetches again when told to meanwhile.
    void delivered(const std::string& roomID, const std::vector<RedisStreamEntry>& entries);
    /// Where the keys of this process's pieces in the room begin.
    std::string piecesKeyPrefix(const std::string& roomID) const;
    /// A key of its own for the pieces of an envelope of the room.
    std::string newPiecesKey(const std::string& roomID);
    /// Sends the upload's next pieces, or adds its entry once all of them are in Redis; deletes
    /// its pieces once none is in flight when it failed or was abandoned.
    void sendPieces(const std::shared_ptr<PiecesUpload>& upload);
    /// The upload is all in Redis, or failed: its entry is added, now or in its turn.
    void settle(const std::shared_ptr<PiecesUpload>& upload);
    /// Adds the entries of the member's settled uploads in the order they were published, up to
    /// the first still under way: a small envelope goes to Redis at once, a large one after its
    /// pieces, and the room keeps them in the order they came.
    void addInOrder(const std::shared_ptr<RoomMember>& member);
    /// Adds the envelope to its room's stream; `ack` or `error` to its device.
    void addEntry(const PiecesUpload& upload);
    /// Fills in the bytes of entries kept in pieces (from this process's own envelopes where it
    /// can, else from Redis), then `then`: at once when nothing had to be read. Entries whose
    /// pieces are gone are left without bytes; those read from Redis are handed on filling, and
    /// fail should a piece go before it is read.
    void readPieces(const std::string& roomID, std::vector<RedisStreamEntry> entries,
                    ReadEntries then);
    void requestPieces(const std::shared_ptr<PiecesDownload>& download);
    /// Sends the entries newer than the member's cursor, and moves the cursor past them; as the
    /// backlog of a device that has just joined when `backlog`.
    void deliver(RoomMember& member, LocalMember& local,
                 const std::vector<RedisStreamEntry>& entries, bool backlog);
    /// The member's state when it is still in its room as `field`.
    LocalMember* localMember(const std::shared_ptr<RoomMember>& member, const std::string& field);
    /// The member's state when it is still in its room as `field` and the answer is an array;
    /// a member whose answer did not come is dropped.
    LocalMember* arrayAnswerFor(const std::shared_ptr<RoomMember>& member, const std::string& field,
                                const std::optional<RedisValue>& answer);

    boost::asio::any_io_executor m_executor;
    RedisRoomStoreOptions m_options;
    std::string m_relayID;
    std::uint64_t m_nextField = 0;
    std::uint64_t m_nextPieces = 0;
    std::unique_ptr<RedisConnection> m_commands;
    std::unique_ptr<RedisConnection> m_subscriptions;
    boost::asio::steady_timer m_ticker;
    boost::asio::steady_timer m_reconnect;
    /// How long a closing store waits for its last command to be written.
    boost::asio::steady_timer m_closing;
    std::map<std::string, LocalRoom> m_rooms;
    /// Each member's published uploads whose entries are not added yet, in publish order.
    std::map<std::shared_ptr<RoomMember>, std::deque<std::shared_ptr<PiecesUpload>>> m_adding;
    bool m_closed = false;
    std::atomic<std::size_t> m_roomCount{0};
};

}  // namespace quintarrow
