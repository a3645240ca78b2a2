// The relay against clients that misbehave: a device that never reads, rooms left behind, odd
// hellos, too many connections. Checked through the relay's own accounting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relayserver/RelayServer.h"
#include "support/RawRelayConnection.h"
#include "support/RelayWire.h"

namespace quintarrow {
namespace {

using namespace std::chrono_literals;
using test::RawRelayConnection;

constexpr const char* token = "limits-token";

// Writes the digits over the end of 64 letters, so the length stays 64: 203 gives 61 times 'a' and
// then "203". For n of zero or more the result is lowercase hexadecimal, as the relay requires of
// a room; a minus sign would not be.
std::string roomNumber(int n) {
    auto room = std::string(64, 'a');
    auto digits = std::to_string(n);
    room.replace(64 - digits.size(), digits.size(), digits);
    return room;
}

// The extra text goes into the JSON as it stands, so callers begin it with a comma, as in
// ,"receive":false.
std::string hello(const std::string& room, const std::string& device, const char* extra = "") {
    return test::helloText(room, device, extra);
}

std::string envelope(std::size_t ciphertextBytes, std::optional<std::int64_t> expiresAt = {}) {
    return test::envelopeBytes(ciphertextBytes, expiresAt);
}

// Envelopes carry their expiry as wall-clock milliseconds, hence the system clock here, while
// waiting in eventually() uses the steady clock.
std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/// A device joined over a raw connection, its welcome read.
std::unique_ptr<RawRelayConnection> join(const RelayServer& relay, const std::string& room,
                                         const std::string& device, const char* extra = "",
                                         int receiveBuffer = 0) {
    auto connection = std::make_unique<RawRelayConnection>(relay.port(), receiveBuffer);
    EXPECT_EQ(connection->upgrade(token), 101);
    connection->sendText(hello(room, device, extra));
    // With the welcome consumed here, the first frame a caller reads is one that came after it.
    auto welcome = connection->readFrame();
    // EXPECT, not ASSERT: gtest's fatal assertions return without a value, which a function with a
    // result cannot do. A failed join is therefore reported, but the test goes on.
    EXPECT_TRUE(welcome && welcome->payload.starts_with(R"({"type":"welcome")"));
    return connection;
}

using test::readUntilText;

// Polls every 20 ms, because the relay notices closed sockets and expired envelopes on its own
// time. The condition is tried before the clock is looked at, so one that already holds passes
// whatever the limit.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The name becomes part of the gtest name, so it may hold only letters, digits and underscores.
struct BadHello {
    const char* name;
    std::string text;
};

class RelayRefusesHello : public ::testing::TestWithParam<BadHello> {};

// The token is good and the upgrade succeeds, so it is the hello that gets refused. 1008 is the
// WebSocket close code for a policy violation, and the join count shows that no room was entered.
TEST_P(RelayRefusesHello, WithPolicyClose) {
    RelayServer relay({.token = token});
    RawRelayConnection connection(relay.port());
    ASSERT_EQ(connection.upgrade(token), 101);
    connection.sendText(GetParam().text);
    auto frame = connection.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->closeCode(), 1008);
    EXPECT_EQ(relay.counts().joins, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, RelayRefusesHello,
    ::testing::Values(BadHello{"Empty", hello("", "d")}, BadHello{"Word", hello("room", "d")},
                      BadHello{"Short", hello(std::string(63, 'a'), "d")},
                      BadHello{"Long", hello(std::string(65, 'a'), "d")},
                      BadHello{"Upper", hello(std::string(63, 'a') + "A", "d")},
                      BadHello{"NotHex", hello(std::string(63, 'a') + "g", "d")},
                      BadHello{"Control", hello(std::string(62, 'a') + "\\u0000\\u001b", "d")},
                      BadHello{"Huge", hello(std::string(1024 * 1024, 'a'), "d")},
                      BadHello{"NoDevice", hello(roomNumber(1), "")},
                      BadHello{"NotHello",
                               R"({"type":"welcome","room":")" + roomNumber(1) + R"("})"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(RelayLimits, SendOnlyDeviceGetsPresenceAndAcksButNoEnvelopes) {
    RelayServer relay({.token = token});
    auto room = roomNumber(2);
    auto sender = join(relay, room, "sender");
    sender->sendBinary(envelope(100));
    ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")"));

    // One envelope is already kept at this point and another is sent live after the join, so both
    // ways of reaching a device are tried on one that asked for none.
    auto sendOnly = join(relay, room, "share", R"(,"receive":false)");
    ASSERT_TRUE(readUntilText(*sender, R"({"type":"peer-joined")"));
    sender->sendBinary(envelope(100));
    ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")"));
    sendOnly->sendBinary(envelope(100));
    int binaries = 0;
    // Both of the sender's envelopes were acknowledged before this device sent its own, so by this
    // ack the backlog and the live one have each had their chance to arrive.
    EXPECT_TRUE(readUntilText(*sendOnly, R"({"type":"ack")", &binaries));
    EXPECT_EQ(binaries, 0);
    // The other device gets the send-only device's envelope, then sees it leave.
    auto frame = sender->readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 2);
    sendOnly.reset();
    EXPECT_TRUE(readUntilText(*sender, R"({"type":"peer-left")"));

    // A device that says nothing, or true, receives as before.
    auto late = join(relay, room, "late", R"(,"receive":true)");
    // Three are kept: two from the first sender and one from the send-only device.
    for (int i = 0; i < 3; ++i) {
        auto kept = late->readFrame();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->opcode, 2);
    }
}

TEST(RelayLimits, DeviceThatNeverReadsIsClosedAndItsQueueFreed) {
    constexpr std::size_t size = 2 * 1024 * 1024;
    RelayServer relay({.token = token, .roomByteLimit = 4 * size, .queueByteLimit = 4 * size});
    auto room = roomNumber(3);
    // Joins before anything is sent, so every envelope reaches it live and counts against its
    // queue. The small receive buffer keeps its socket from soaking up much of the traffic.
    auto stalled = join(relay, room, "stalled", "", 4096);
    auto sender = join(relay, room, "sender");
    std::size_t mostQueued = 0;
    // 24 envelopes of 2 MiB make 48 MiB for a queue bounded at 8 MiB, so a device that reads
    // nothing is certain to pass the bound.
    for (int i = 0; i < 24; ++i) {
        sender->sendBinary(envelope(size));
        ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")")) << i;
        mostQueued = std::max(mostQueued, relay.counts().queuedBytes);
    }
    // The bound holds at every point, not only at the end; and the stalled device is gone.
    EXPECT_LE(mostQueued, 4 * size);
    // Kept envelopes may pass the room's limit of 8 MiB by the size of one envelope, which allows
    // 10 MiB here.
    EXPECT_LE(relay.counts().keptBytes, 4 * size + size);
    EXPECT_TRUE(eventually([&] { return relay.counts().connections == 1; }));
    // What reached its socket before the close is all it gets.
    int envelopes = 0;
    // No such text is ever sent, so this reads until the connection ends and counts the envelopes
    // met on the way.
    EXPECT_FALSE(readUntilText(*stalled, "never", &envelopes));
    EXPECT_LT(envelopes, 24);
}

TEST(RelayLimits, DeviceJoiningABacklogLargerThanItsQueueBoundGetsAllOfIt) {
    constexpr std::size_t size = 512 * 1024;
    // The backlog of six is 3 MiB, three times the queue bound of 1 MiB, while the room's 4 MiB
    // hold it and the seventh envelope without dropping any.
    RelayServer relay({.token = token, .roomByteLimit = 8 * size, .queueByteLimit = 2 * size});
    auto room = roomNumber(4);
    auto sender = join(relay, room, "sender");
    for (int i = 0; i < 6; ++i) {
        sender->sendBinary(envelope(size));
        ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")"));
    }
    auto late = join(relay, room, "late", "", 4096);
    // Waiting for this notice makes sure the next envelope is sent when the relay already knows
    // the late device, so it is live and not backlog.
    ASSERT_TRUE(readUntilText(*sender, R"({"type":"peer-joined")"));
    // Live envelopes still count: they follow the backlog and fit the bound.
    sender->sendBinary(envelope(size));
    ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")"));
    for (int i = 0; i < 7; ++i) {
        auto frame = late->readFrame();
        ASSERT_TRUE(frame) << i;
        EXPECT_EQ(frame->opcode, 2) << i;
    }
    // Both are still connected: the late device was not closed for the oversized backlog, though
    // it read nothing until now.
    EXPECT_EQ(relay.counts().connections, 2u);
}

// keepFor is the relay's own setting; the other is added to the current time when the envelope is
// sent, so a negative value has expired on arrival. Empty means that the envelope names no expiry.
struct Expiry {
    const char* name;
    std::chrono::milliseconds keepFor;
    std::optional<std::int64_t> expiresInMilliseconds;
};

class RelayForgets : public ::testing::TestWithParam<Expiry> {};

/// Rooms whose devices have gone and whose envelopes have expired are gone entirely.
TEST_P(RelayForgets, EmptiedRoomsAndTheirEnvelopes) {
    RelayServer relay({.token = token, .keepFor = GetParam().keepFor});
    for (int n = 0; n < 8; ++n) {
        auto device = join(relay, roomNumber(100 + n), "sender");
        std::optional<std::int64_t> expiresAt;
        if (GetParam().expiresInMilliseconds) {
            expiresAt = nowMilliseconds() + *GetParam().expiresInMilliseconds;
        }
        device->sendBinary(envelope(64 * 1024, expiresAt));
        ASSERT_TRUE(readUntilText(*device, R"({"type":"ack")"));
    }
    // A room where only presence ever happened goes with its last device.
    join(relay, roomNumber(99), "visitor");
    EXPECT_TRUE(eventually([&] { return relay.counts().connections == 0; }));
    // One snapshot per poll, so all three figures must be zero at the same moment.
    EXPECT_TRUE(eventually([&] {
        auto counts = relay.counts();
        return counts.rooms == 0 && counts.keptEnvelopes == 0 && counts.keptBytes == 0;
    }));
}

// Whichever of the two times comes first must decide. Where one is 300 ms the other is an hour or
// absent, and eventually() gives up after ten seconds, so following the longer one fails the test.
INSTANTIATE_TEST_SUITE_P(Expiries, RelayForgets,
                         ::testing::Values(Expiry{"KeepFor", 300ms, {}},
                                           Expiry{"ExpiresAt", 1h, 300},
                                           Expiry{"AlreadyExpired", 1h, -1000},
                                           Expiry{"KeepForShorterThanExpiresAt", 300ms, 3600000}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RelayLimits, KeepsTotalBytesWithinTheRelayWideBound) {
    constexpr std::size_t size = 256 * 1024;
    // Twelve envelopes of 256 KiB are sent, 3 MiB in all, against a bound of 1280 KiB shared by
    // four rooms. No room alone reaches it with its three, so envelopes of other rooms have to go.
    RelayServer relay({.token = token, .totalByteLimit = 5 * size});
    for (int n = 0; n < 4; ++n) {
        auto device = join(relay, roomNumber(200 + n), "sender");
        for (int i = 0; i < 3; ++i) {
            device->sendBinary(envelope(size));
            ASSERT_TRUE(readUntilText(*device, R"({"type":"ack")"));
            // Allows 256 bytes for each of five envelopes, since size counts the ciphertext alone.
            EXPECT_LE(relay.counts().keptBytes, 5 * (size + 256));
        }
    }
    // The newest envelopes stay: a late device of the last room gets all three.
    auto late = join(relay, roomNumber(203), "late");
    for (int i = 0; i < 3; ++i) {
        auto kept = late->readFrame();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->opcode, 2);
    }
}

TEST(RelayLimits, ClosesConnectionsBeyondTheLimitsUnread) {
    struct Case {
        std::size_t total;
        std::size_t perAddress;
    };
    // Each round sets one limit to 2 and the other far out of reach, so the third connection can
    // be refused on one ground only.
    for (auto limits : {Case{2, 50}, Case{50, 2}}) {
        RelayServer relay({.token = token,
                           .maxConnections = limits.total,
                           .maxConnectionsPerAddress = limits.perAddress});
        auto first = join(relay, roomNumber(4), "first");
        auto second = join(relay, roomNumber(4), "second");
        RawRelayConnection third(relay.port());
        EXPECT_EQ(third.upgrade(token), 0);
        EXPECT_EQ(relay.counts().refusedConnections, 1u);
        // Room again once one has gone.
        second.reset();
        // The relay learns of the close a little later; connecting before its count drops could be
        // refused again.
        EXPECT_TRUE(eventually([&] { return relay.counts().connections == 1; }));
        // The checks inside join() are the test here: the upgrade must give 101 and a welcome must
        // follow.
        join(relay, roomNumber(4), "fourth");
    }
}

}  // namespace
}  // namespace quintarrow

namespace quintarrow {
namespace {

TEST(RelayLimits, MessagesBeingReceivedCountAgainstTheMemoryBound) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    constexpr std::size_t limit = 8 * mebibyte;
    RelayServer relay({.token = token, .totalByteLimit = limit});
    auto room = roomNumber(30);
    auto sender = join(relay, room, "sender");
    for (int i = 0; i < 3; ++i) {
        sender->sendBinary(envelope(2 * mebibyte));
        ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")"));
    }
    // Kept envelopes and messages still arriving share one bound, so their sum is what must stay
    // within 8 MiB.
    auto held = [&] { return relay.counts().keptBytes + relay.counts().receivingBytes; };

    // Four fifths of an envelope, then a pause: kept envelopes go to make room for it.
    auto slow = join(relay, room, "slow");
    const auto slowEnvelope = envelope(5 * mebibyte);
    // The header announces all 5 MiB while 4 follow for now. With 6 MiB already kept that would
    // make 10, so at least one kept envelope must go.
    slow->startFrame(2, slowEnvelope.size());
    slow->sendRaw(slowEnvelope.substr(0, 4 * mebibyte));
    ASSERT_TRUE(eventually([&] { return relay.counts().receivingBytes >= 4 * mebibyte; }));
    EXPECT_LE(held(), limit);

    // Another that cannot fit beside it is read, refused, and not kept.
    auto other = join(relay, room, "other");
    // The 4 MiB already received for the slow device cannot be dropped like kept envelopes, so 5
    // more would make 9 MiB even with nothing kept.
    other->sendBinary(envelope(5 * mebibyte));
    EXPECT_TRUE(readUntilText(*other, R"({"type":"error","message":"The relay could not keep)"));
    EXPECT_LE(held(), limit);

    // The last fifth completes the slow envelope. Its ack shows that refusing the other one did
    // not cost it its place, and its bytes no longer count as being received.
    slow->sendRaw(slowEnvelope.substr(4 * mebibyte));
    EXPECT_TRUE(readUntilText(*slow, R"({"type":"ack")"));
    EXPECT_EQ(relay.counts().receivingBytes, 0u);
    EXPECT_LE(held(), limit);
}

TEST(RelayLimits, AMessageThatStopsArrivingIsCutAndItsBytesFreed) {
    RelayServer relay({.token = token, .messageProgressDeadline = 500ms});
    auto room = roomNumber(31);
    // Sent at once, a large envelope is not cut, however short the deadline.
    auto steady = join(relay, room, "steady");
    steady->sendBinary(envelope(3 * 1024 * 1024));
    EXPECT_TRUE(readUntilText(*steady, R"({"type":"ack")"));

    // First a device that falls silent after 100 KiB, then one that goes on sending 1 KiB every 50
    // ms. The second never pauses for the 500 ms of the deadline, yet at some 20 KiB a second it
    // must be cut as well, so a timer restarted by every byte would not pass.
    for (const bool trickles : {false, true}) {
        auto device = join(relay, room, trickles ? "trickles" : "stalls");
        device->startFrame(2, 32 * 1024 * 1024);
        device->sendRaw(std::string(100 * 1024, 'x'));
        std::thread trickle;
        std::atomic<bool> cut{false};
        if (trickles) {
            trickle = std::thread([&device, &cut] {
                // Sending fails once the relay has closed the connection, and an exception that
                // left the thread's function would end the whole test program.
                try {
                    while (!cut) {
                        device->sendRaw(std::string(1024, 'x'));
                        std::this_thread::sleep_for(50ms);
                    }
                } catch (const std::runtime_error&) {
                    // The relay closed the connection.
                }
            });
        }
        EXPECT_TRUE(readUntilText(*device, R"({"type":"error","message":"The envelope stopped)"))
            << trickles;
        // Set before the join below, which would otherwise wait for a loop that stops on this flag
        // or on a failed send.
        cut = true;
        auto close = device->readFrame();
        EXPECT_TRUE(close && close->closeCode() == 1013) << trickles;
        // The thread uses the device by reference, so it has to finish before the device is
        // destroyed at the end of the round.
        if (trickle.joinable()) trickle.join();
        EXPECT_TRUE(eventually([&] { return relay.counts().receivingBytes == 0; })) << trickles;
    }
}

}  // namespace
}  // namespace quintarrow
