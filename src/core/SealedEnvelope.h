#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/EncryptedEnvelope.h"

namespace quintarrow {

class ReadyBytes;

/// An envelope in its binary form, ready to be written as one WebSocket message: the bytes of
/// `EncryptedEnvelope::binary()`, built in one buffer by `QuintarrowCrypto::seal` and written
/// from it, so that a large payload is never copied into another form on its way out.
struct SealedEnvelope {
    /// What the relay's acknowledgement quotes.
    std::string id;
    /// The binary message; a byte string, not text. Its size is final from the start.
    std::string message;
    /// Set while the message is still being sealed (`EnvelopeSealing`): only its ready bytes
    /// may be read, and it may be abandoned before the end.
    std::shared_ptr<ReadyBytes> readiness;

    /// The binary form of an envelope made another way (a copy; for small envelopes and
    /// tests).
    static SealedEnvelope of(const EncryptedEnvelope& envelope) {
        const std::vector<std::uint8_t> binary = envelope.binary();
        return {envelope.id, std::string(binary.begin(), binary.end()), nullptr};
    }
};

}  // namespace quintarrow
