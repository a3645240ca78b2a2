/*
 * Runs readRelayHello over a table of message texts and compares each result with the room and
 * device expected from it, or with nullopt where the whole message has to be refused.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "devrelay/RelayHello.h"

namespace quintarrow {
namespace {

using Hello = std::optional<std::pair<std::string, RelayDevice>>;

TEST(RelayHello, ReadsARoomAndADeviceOrNothing) {
    struct Case {
        const char* name;
        const char* text;
        // A device name that is absent or of the wrong type does not cost the hello: the device
        // then comes back with a blank name.
        Hello hello;
    };
    const Case cases[] = {
        {"complete", R"({"type":"hello","room":"r","device":{"id":"d","name":"Desk"}})",
         Hello{{"r", {"d", "Desk"}}}},
        {"name missing or not text", R"({"device":{"id":"d","name":[]},"room":"r","type":"hello"})",
         Hello{{"r", {"d", ""}}}},
        {"empty room", R"({"type":"hello","room":"","device":{"id":"d"}})", std::nullopt},
        {"empty device id", R"({"type":"hello","room":"r","device":{"id":""}})", std::nullopt},
        {"device not an object", R"({"type":"hello","room":"r","device":"d"})", std::nullopt},
        {"room not text", R"({"type":"hello","room":1,"device":{"id":"d"}})", std::nullopt},
        {"another type", R"({"type":"welcome","room":"r","device":{"id":"d"}})", std::nullopt},
        {"not JSON", R"({"type":"hello")", std::nullopt},
        {"not an object", R"(["hello"])", std::nullopt},
    };
    // One loop covers the table, so the row's name goes into the failure message.
    for (const Case& c : cases) EXPECT_EQ(readRelayHello(c.text), c.hello) << c.name;
}

}  // namespace
}  // namespace quintarrow
