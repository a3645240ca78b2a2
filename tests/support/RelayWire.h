#pragma once

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/EncryptedEnvelope.h"
#include "protocol/RelayMessages.h"
#include "support/RawRelayConnection.h"

namespace quintarrow::test {

/// A `hello` text; `extra` goes after the device, e.g. `,"receive":false`.
inline std::string helloText(const std::string& room, const std::string& device,
                             const std::string& extra = "") {
    return R"({"type":"hello","room":")" + room + R"(","device":{"id":")" + device +
           R"(","name":"x"})" + extra + "}";
}

/// An envelope of the given ciphertext size, not encrypted: a relay reads only the header.
inline std::string envelopeBytes(std::size_t ciphertextBytes,
                                 std::optional<std::int64_t> expiresAt = {}) {
    EncryptedEnvelope envelope;
    envelope.id = boost::uuids::to_string(boost::uuids::random_generator()());
    envelope.sender = "bulk";
    envelope.expiresAt = expiresAt;
    envelope.ciphertext.assign(ciphertextBytes, 0x5a);
    auto binary = envelope.binary();
    return {binary.begin(), binary.end()};
}

/// Reads frames until a text one starts with `prefix`; binary frames on the way are counted.
inline bool readUntilText(RawRelayConnection& connection, const std::string& prefix,
                          int* binaries = nullptr) {
    while (auto frame = connection.readFrame()) {
        if (frame->opcode == 2 && binaries != nullptr) ++*binaries;
        if (frame->opcode == 1 && frame->payload.starts_with(prefix)) return true;
    }
    return false;
}

/// A device joined through this port (its welcome read), or nothing. With `attempts` above 1
/// it tries again every 200 ms, as a client reconnects to a relay that turns it away for now.
inline std::unique_ptr<RawRelayConnection> joinRoom(std::uint16_t port, const std::string& token,
                                                    const std::string& room,
                                                    const std::string& device, int attempts = 1,
                                                    const std::string& helloExtra = "") {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        try {
            auto connection = std::make_unique<RawRelayConnection>(port);
            if (connection->upgrade(token) != 101) continue;
            connection->sendText(helloText(room, device, helloExtra));
            auto welcome = connection->readFrame();
            if (welcome && welcome->payload.starts_with(R"({"type":"welcome")")) return connection;
        } catch (const std::runtime_error&) {
        }
    }
    return nullptr;
}

/// The `"after":P` of a hello that resumes after P.
inline std::string resumingAfter(const std::string& position) {
    return R"(,"after":")" + position + '"';
}

/// An envelope as a device that keeps track of positions gets it: its position and its bytes.
struct PlacedEnvelope {
    std::string position;
    std::string bytes;
    bool operator==(const PlacedEnvelope&) const = default;
};

/// Envelopes that arrive until `count` have come or none comes for `quiet`, each with the
/// position the `position` message right before it named (empty when there was none).
inline std::vector<PlacedEnvelope> readPlacedEnvelopes(
    RawRelayConnection& connection, std::size_t count,
    std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
    std::vector<PlacedEnvelope> envelopes;
    std::string position;
    while (envelopes.size() < count) {
        auto frame = connection.readFrame(quiet);
        if (!frame) break;
        if (frame->opcode == 2) envelopes.push_back({std::exchange(position, {}), frame->payload});
        if (frame->opcode != 1) continue;
        auto message = readRelayTextMessage(frame->payload);
        position = message.position.value_or("");
    }
    return envelopes;
}

}  // namespace quintarrow::test
