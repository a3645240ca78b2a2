/*
 * Tests how a client turns the relay's messages into events. Text messages go through a table that
 * checks the event, the welcome flag and the position together, so a field set by mistake is
 * caught too. Binary messages must become either a received envelope or a notice, and the notice's
 * flag separates an undelivered item from a mere unreadable text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/RelayMessages.h"

namespace quintarrow {
namespace {

using namespace relay_event;

const Notice unreadable{"The relay sent a message that could not be read."};

// The defaults describe the common case, an event alone. With no event either, the message is
// understood but produces nothing, as for an unknown type.
struct TextCase {
    const char* name;
    std::string text;
    std::optional<RelayEvent> event;
    bool welcome = false;
    std::optional<std::string> position = std::nullopt;
};

TEST(RelayMessages, TextMessagesBecomeEvents) {
    // A bad entry in the welcome's peer list is skipped and the rest kept, while a single bad
    // device in peer-joined makes the whole message unreadable. A name that is missing or not text
    // becomes empty in both.
    const TextCase cases[] = {
        {"welcome skips peers without a text id",
         R"({"type":"welcome","peers":[{"id":"a","name":"Desk"},{"name":"x"},{"id":7},"b",{"id":"c"}]})",
         Connected{{{"a", "Desk"}, {"c", ""}}}, true},
        {"welcome without peers", R"({"type":"welcome"})", Connected{}, true},
        {"peer joined", R"({"type":"peer-joined","device":{"id":"a","name":"Desk"}})",
         PeerJoined{{"a", "Desk"}}},
        {"peer left, name not text", R"({"type":"peer-left","device":{"id":"a","name":1}})",
         PeerLeft{{"a", ""}}},
        {"peer joined without device", R"({"type":"peer-joined"})", unreadable},
        {"ack", R"({"type":"ack","id":"e-1","extra":true})", Acknowledged{"e-1"}},
        {"ack without text id", R"({"type":"ack","id":1})", unreadable},
        {"error", R"({"type":"error","message":"Too big."})", Failed{"Too big."}},
        {"error without message", R"({"type":"error"})", unreadable},
        {"unknown type", R"({"type":"pong"})", std::nullopt},
        {"type not text", R"({"type":1})", unreadable},
        {"not an object", R"(["welcome"])", unreadable},
        {"not JSON", "{\"type\":\"welcome\"", unreadable},
        {"invalid UTF-8", "{\"type\":\"ack\",\"id\":\"\xff\"}", unreadable},
        {"position", R"({"type":"position","position":"17-0"})", std::nullopt, false, "17-0"},
        {"position not text", R"({"type":"position","position":17})", unreadable},
        {"position longer than any the relay gives",
         R"({"type":"position","position":")" + std::string(129, '1') + R"("})", unreadable},
    };
    for (const TextCase& c : cases) {
        const RelayTextMessage message = readRelayTextMessage(c.text);
        EXPECT_EQ(message.event, c.event) << c.name;
        EXPECT_EQ(message.welcome, c.welcome) << c.name;
        EXPECT_EQ(message.position, c.position) << c.name;
        // A text message that cannot be read is no item: never an unreadable envelope.
        if (message.event && std::holds_alternative<Notice>(*message.event)) {
            EXPECT_FALSE(std::get<Notice>(*message.event).unreadableEnvelope) << c.name;
        }
    }
}

TEST(RelayMessages, BinaryMessagesAreEnvelopesOrNotices) {
    EncryptedEnvelope envelope;
    envelope.id = "e-1";
    envelope.sender = "s";
    // A tag's length of filler is the shortest ciphertext the reader accepts. Nothing decrypts it,
    // so it need not be genuine.
    envelope.ciphertext.assign(EncryptedEnvelope::tagSize, 0x5a);
    EXPECT_EQ(readRelayBinaryMessage(envelope.binary()), RelayEvent(Received{envelope}));
    // Has the right magic but stops before the header length.
    const std::uint8_t shortMessage[] = {'Q', 'T', 'E', '1'};
    const RelayEvent notice = readRelayBinaryMessage(shortMessage);
    EXPECT_EQ(notice, RelayEvent(Notice{relay_text::unreadableEnvelope, true}));
    ASSERT_TRUE(std::holds_alternative<Notice>(notice));
    EXPECT_TRUE(std::get<Notice>(notice).unreadableEnvelope) << "an item that cannot be read";
    // Read in two parts, as the client reads a message that starts like an envelope.
    const std::uint8_t head[] = {'Q', 'T', 'E', '1', 0, 0, 0, 2, '{', '}'};
    EXPECT_EQ(readRelayBinaryMessage(head, {}),
              RelayEvent(Notice{relay_text::unreadableEnvelope, true}));
}

}  // namespace
}  // namespace quintarrow
