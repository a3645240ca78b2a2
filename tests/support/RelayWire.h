#pragma once

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "protocol/EncryptedEnvelope.h"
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
                                                    const std::string& device, int attempts = 1) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        try {
            auto connection = std::make_unique<RawRelayConnection>(port);
            if (connection->upgrade(token) != 101) continue;
            connection->sendText(helloText(room, device));
            auto welcome = connection->readFrame();
            if (welcome && welcome->payload.starts_with(R"({"type":"welcome")")) return connection;
        } catch (const std::runtime_error&) {
        }
    }
    return nullptr;
}

}  // namespace quintarrow::test
