#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "protocol/EncryptedEnvelope.h"
#include "protocol/EnvelopeSealing.h"

namespace quintarrow {

/// An envelope in its binary form, ready to be written as one WebSocket message: the bytes of
/// `EncryptedEnvelope::binary()`. A large one is made as it is written (`sealing`), so that its
/// payload is never copied into another form on its way out.
struct SealedEnvelope {
    /// What the relay's acknowledgement quotes.
    std::string id;
    /// The binary message, when made whole; a byte string, not text.
    std::string message;
    /// Otherwise what makes the message, part by part, once.
    std::shared_ptr<EnvelopeSealing> sealing;

    std::size_t size() const { return sealing ? sealing->size() : message.size(); }

    /// The binary form of an envelope made another way (a copy; for small envelopes and
    /// tests).
    static SealedEnvelope of(const EncryptedEnvelope& envelope) {
        const std::vector<std::uint8_t> binary = envelope.binary();
        return {envelope.id, std::string(binary.begin(), binary.end()), nullptr};
    }
};

}  // namespace quintarrow
