#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "core/ClipboardPayload.h"
#include "core/SealedEnvelope.h"
#include "core/StreamEncryption.h"

namespace quintarrow {

/// An envelope's binary message on its way to being sealed. `QuintarrowCrypto::beginSeal` makes
/// it with everything that can fail already done: the key derived, the header and the payload's
/// wire form written, room made for the files' base64url text and the tag. `finish` then encodes
/// the files and encrypts, in steps, so that with `shareWhileSealing` each step can be sent while
/// the next is made.
class EnvelopeSealing {
public:
    /// `message` holds the header and the payload's wire form from `plaintextStart` on, with
    /// room for the files in `deferred` and for the tag at its end.
    EnvelopeSealing(std::shared_ptr<SealedEnvelope> envelope, std::size_t plaintextStart,
                    std::vector<DeferredBase64url> deferred,
                    std::span<const std::uint8_t, StreamEncryption::keySize> key,
                    std::span<const std::uint8_t, StreamEncryption::nonceSize> nonce,
                    std::span<const std::uint8_t> associatedData);

    /// The envelope, whose message is complete once `finish` has returned.
    std::shared_ptr<const SealedEnvelope> envelope() const { return m_envelope; }

    /// Gives the envelope a `ReadyBytes` that tells a reader on another thread what `finish`
    /// has made final so far (a waiting reader is woken from `executor`), and through which the
    /// reader may abandon the sealing. Before `finish`.
    void shareWhileSealing(boost::asio::any_io_executor executor);

    /// Encodes and encrypts the rest, step by step, unless the reader abandons it first.
    /// Cannot fail. Once only.
    void finish() noexcept;

    /// The sealed envelope itself, after `finish`.
    SealedEnvelope release() && { return std::move(*m_envelope); }

private:
    void encodeDeferredUpTo(std::size_t end);

    std::shared_ptr<SealedEnvelope> m_envelope;
    std::size_t m_plaintextStart;
    std::vector<DeferredBase64url> m_deferred;
    std::size_t m_nextDeferred = 0;
    std::size_t m_encodedCharacters = 0;
    std::unique_ptr<StreamEncryption> m_encryption;
};

}  // namespace quintarrow
