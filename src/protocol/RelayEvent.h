#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "protocol/EncryptedEnvelope.h"

namespace quintarrow {

/// A device in a relay room, as the relay announces it.
struct RelayDevice {
    std::string id;
    std::string name;

    bool operator==(const RelayDevice&) const = default;
};

namespace relay_event {

struct Connecting {
    bool operator==(const Connecting&) const = default;
};
struct Connected {
    std::vector<RelayDevice> peers;
    bool operator==(const Connected&) const = default;
};
struct Disconnected {
    std::string reason;
    bool operator==(const Disconnected&) const = default;
};
struct Reconnecting {
    int attempt = 0;
    std::int64_t delayMilliseconds = 0;
    bool operator==(const Reconnecting&) const = default;
};
struct PeerJoined {
    RelayDevice device;
    bool operator==(const PeerJoined&) const = default;
};
struct PeerLeft {
    RelayDevice device;
    bool operator==(const PeerLeft&) const = default;
};
struct Received {
    EncryptedEnvelope envelope;
    /// Its position in the room, when the relay said (see `RelayHello::resumeAfter`).
    std::string position;
    bool operator==(const Received&) const = default;
};
struct Acknowledged {
    std::string id;
    bool operator==(const Acknowledged&) const = default;
};
struct Notice {
    std::string message;
    /// The notice stands for a binary message that is not an envelope: an item that arrived but
    /// cannot be read (its `message` is `relay_text::unreadableEnvelope`).
    bool unreadableEnvelope = false;
    bool operator==(const Notice&) const = default;
};
struct Latency {
    std::int64_t milliseconds = 0;
    bool operator==(const Latency&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};

}  // namespace relay_event

/// What a relay client reports, in declaration order: connecting, connected, disconnected,
/// reconnecting, peerJoined, peerLeft, received, acknowledged, notice, latency, failed.
using RelayEvent =
    std::variant<relay_event::Connecting, relay_event::Connected, relay_event::Disconnected,
                 relay_event::Reconnecting, relay_event::PeerJoined, relay_event::PeerLeft,
                 relay_event::Received, relay_event::Acknowledged, relay_event::Notice,
                 relay_event::Latency, relay_event::Failed>;

}  // namespace quintarrow
