// Resuming in a room kept in memory: each delivered envelope comes after its position, and a
// device that names a position in its hello gets only the kept envelopes after it. Whatever the
// relay did not give (another run's positions, one not given yet, junk) brings the whole room.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "relayserver/RelayServer.h"
#include "support/RawRelayConnection.h"
#include "support/RelayWire.h"

namespace quintarrow {
namespace {

using namespace std::chrono_literals;
using test::PlacedEnvelope;
using test::RawRelayConnection;

constexpr const char* token = "positions-token";
const std::string room(64, 'e');

std::unique_ptr<RawRelayConnection> join(const RelayServer& relay, const std::string& device,
                                         const std::string& extra = "") {
    auto connection = test::joinRoom(relay.port(), token, room, device, 1, extra);
    EXPECT_TRUE(connection);
    return connection;
}

std::vector<std::string> bytesOf(const std::vector<PlacedEnvelope>& envelopes) {
    std::vector<std::string> bytes;
    for (const auto& envelope : envelopes) bytes.push_back(envelope.bytes);
    return bytes;
}

TEST(RoomPositions, ADeviceResumesAfterThePositionItNames) {
    RelayServer relay({.token = token});
    auto sender = join(relay, "sender");
    std::vector<std::string> published;
    auto publish = [&] {
        published.push_back(test::envelopeBytes(200));
        sender->sendBinary(published.back());
        ASSERT_TRUE(test::readUntilText(*sender, R"({"type":"ack")"));
    };
    for (int i = 0; i < 4; ++i) publish();

    // Kept and live envelopes alike come with their positions, all different.
    auto reader = join(relay, "reader", test::resumingAfter(""));
    publish();
    const auto all = test::readPlacedEnvelopes(*reader, 5);
    ASSERT_EQ(bytesOf(all), published);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_FALSE(all[i].position.empty()) << i;
        if (i > 0) {
            EXPECT_NE(all[i].position, all[i - 1].position);
        }
    }
    // A device that does not ask gets no positions, as before.
    auto plain = join(relay, "plain");
    for (const auto& envelope : test::readPlacedEnvelopes(*plain, 5)) {
        EXPECT_EQ(envelope.position, "");
    }

    reader = join(relay, "reader", test::resumingAfter(all[2].position));
    EXPECT_EQ(test::readPlacedEnvelopes(*reader, 5, 500ms),
              (std::vector<PlacedEnvelope>{all[3], all[4]}));
    reader = join(relay, "reader", test::resumingAfter(all[4].position));
    EXPECT_TRUE(test::readPlacedEnvelopes(*reader, 5, 500ms).empty());
    publish();
    const auto next = test::readPlacedEnvelopes(*reader, 1);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].bytes, published.back());

    // Positions this relay did not give are no reason to hold anything back.
    RelayServer other({.token = token});
    auto elsewhere = test::joinRoom(other.port(), token, room, "sender");
    ASSERT_TRUE(elsewhere);
    elsewhere->sendBinary(published.front());
    ASSERT_TRUE(test::readUntilText(*elsewhere, R"({"type":"ack")"));
    auto otherReader =
        test::joinRoom(other.port(), token, room, "reader", 1, test::resumingAfter(""));
    const auto otherRun = test::readPlacedEnvelopes(*otherReader, 1);
    ASSERT_EQ(otherRun.size(), 1u);
    const std::string foreign[] = {
        otherRun[0].position,  // another run of the relay
        "m" + std::string(16, '0') + "-1",
        all[4].position + "0",  // not given yet
        "1700000000000-0",      // another kind of store
        "junk",
    };
    for (const auto& position : foreign) {
        reader = join(relay, "reader", test::resumingAfter(position));
        EXPECT_EQ(test::readPlacedEnvelopes(*reader, 6).size(), 6u) << position;
    }
}

}  // namespace
}  // namespace quintarrow
