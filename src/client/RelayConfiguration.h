#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quintarrow {

/// What a relay client needs to join a room. The token is a secret: it goes only into the
/// upgrade request's Authorization header, never into a URL, a log or an error text.
struct RelayConfiguration {
    std::string relayURL;
    std::string relayToken;
    std::string roomID;
    std::string deviceID;
    std::string deviceName;
    /// First delay before reconnecting; doubles after each failed attempt.
    std::int64_t reconnectDelayMilliseconds = 500;
    /// The delay never grows beyond this.
    std::int64_t maxReconnectDelayMilliseconds = 30000;
    /// False for a client that only publishes: its `hello` asks the relay for no envelopes.
    bool receive = true;
    /// Set for a client that resumes where it stopped: the room position to start after (empty
    /// for the start). `RelayClient::resumeAfter` moves it on.
    std::optional<std::string> resumeAfter;
};

}  // namespace quintarrow
