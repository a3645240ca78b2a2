/*
 * Tests how a client's first message to the relay is read and written. A table feeds JSON text to
 * the reader and compares the whole result, where an empty optional means the message is refused.
 * A second test sends values through the writer and back, so the two sides cannot drift apart
 * unnoticed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/RelayMessages.h"

namespace quintarrow {
namespace {

using Hello = std::optional<RelayHello>;

// The room has to be 64 lower-case hex digits: 63 of them, or 64 of 'A', are refused below.
const std::string room(64, 'a');

// The rest is pasted in before the closing brace, so it must start with its own comma.
std::string hello(const std::string& rest) {
    return R"({"type":"hello","room":")" + room + "\"" + rest + "}";
}

TEST(RelayHello, ReadsARoomADeviceAndWhetherItReceivesOrNothing) {
    struct Case {
        const char* name;
        std::string text;
        Hello hello;
    };
    // Faults in optional fields fall back to a default: a bad name becomes empty, a bad receive
    // becomes true, and a bad or 129-character after is dropped. Faults in the room or device id
    // refuse the whole message. An empty after is kept and differs from an absent one.
    const Case cases[] = {
        {"complete", hello(R"(,"device":{"id":"d","name":"Desk"})"),
         RelayHello{room, {"d", "Desk"}, true}},
        {"name missing or not text", hello(R"(,"device":{"id":"d","name":[]})"),
         RelayHello{room, {"d", ""}, true}},
        {"send-only", hello(R"(,"device":{"id":"d"},"receive":false)"),
         RelayHello{room, {"d", ""}, false}},
        {"receive not a boolean", hello(R"(,"device":{"id":"d"},"receive":0)"),
         RelayHello{room, {"d", ""}, true}},
        {"resuming", hello(R"(,"device":{"id":"d"},"after":"17-3")"),
         RelayHello{room, {"d", ""}, true, "17-3"}},
        {"resuming from the start", hello(R"(,"device":{"id":"d"},"after":"")"),
         RelayHello{room, {"d", ""}, true, ""}},
        {"after not text", hello(R"(,"device":{"id":"d"},"after":17)"),
         RelayHello{room, {"d", ""}, true}},
        {"after longer than any position",
         hello(R"(,"device":{"id":"d"},"after":")" + std::string(129, '1') + "\""),
         RelayHello{room, {"d", ""}, true}},
        {"empty room", R"({"type":"hello","room":"","device":{"id":"d"}})", std::nullopt},
        {"room of upper-case hex",
         R"({"type":"hello","room":")" + std::string(64, 'A') + R"(","device":{"id":"d"}})",
         std::nullopt},
        {"room one digit short",
         R"({"type":"hello","room":")" + std::string(63, 'a') + R"(","device":{"id":"d"}})",
         std::nullopt},
        {"empty device id", hello(R"(,"device":{"id":""})"), std::nullopt},
        {"device not an object", hello(R"(,"device":"d")"), std::nullopt},
        {"room not text", R"({"type":"hello","room":1,"device":{"id":"d"}})", std::nullopt},
        {"another type", R"({"type":"welcome","room":"r","device":{"id":"d"}})", std::nullopt},
        {"not JSON", R"({"type":"hello")", std::nullopt},
        {"not an object", R"(["hello"])", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(readRelayHello(c.text), c.hello) << c.name;
}

TEST(RelayHello, WhatAClientWritesTheRelayReadsBack) {
    // The quotes in the first name check that the writer escapes text for JSON.
    for (const RelayHello& sent :
         {RelayHello{room, {"d", "Desk \"1\""}, true}, RelayHello{room, {"d", ""}, false},
          RelayHello{room, {"d", "x"}, true, "m0a-3"}}) {
        EXPECT_EQ(readRelayHello(helloMessage(sent)), sent);
    }
}

}  // namespace
}  // namespace quintarrow
