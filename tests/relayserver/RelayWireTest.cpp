// What the relay writes on the wire for an envelope.
#include <gtest/gtest.h>

#include <string>

#include "relayserver/RelayServer.h"
#include "support/RawRelayConnection.h"
#include "support/RelayWire.h"

namespace quintarrow {
namespace {

constexpr const char* token = "wire-token";
const std::string room(64, 'c');

TEST(RelayWire, AnEnvelopeGoesOutWholeInOneFrameKeptOrLive) {
    RelayServer relay({.token = token});
    auto sender = test::joinRoom(relay.port(), token, room, "sender");
    auto live = test::joinRoom(relay.port(), token, room, "live");
    ASSERT_TRUE(sender && live);
    const std::string envelope = test::envelopeBytes(3 * 1024 * 1024);
    sender->sendBinary(envelope);
    ASSERT_TRUE(test::readUntilText(*sender, R"({"type":"ack")"));
    // Joining only after the sender's ack makes this device get the envelope from what the room
    // kept, while live was there before the send.
    auto late = test::joinRoom(relay.port(), token, room, "late");
    ASSERT_TRUE(late);
    for (auto* device : {live.get(), late.get()}) {
        std::optional<test::RawRelayConnection::Frame> message;
        // Opcode 2 is a binary message, so text messages are read past; an empty result ends the
        // loop and the assert reports it.
        do {
            message = device->readFrame();
        } while (message && message->opcode != 2);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->payload, envelope);
        // A message split into continuation frames could still join up to the same payload, hence
        // the separate count.
        EXPECT_EQ(message->frames, 1);
    }
}

}  // namespace
}  // namespace quintarrow
