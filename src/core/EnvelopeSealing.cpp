#include "core/EnvelopeSealing.h"

#include <algorithm>
#include <cstring>

#include "core/Base64Url.h"
#include "core/ReadyBytes.h"

namespace quintarrow {
namespace {

// What is made ready at a time: the relay client writes 1 MiB parts, and a step this size
// stays in the cache between its encoding, its encryption and its authentication.
constexpr std::size_t kStepBytes = 256 * 1024;
static_assert(kStepBytes % StreamEncryption::blockSize == 0);

}  // namespace

EnvelopeSealing::EnvelopeSealing(std::shared_ptr<SealedEnvelope> envelope,
                                 std::size_t plaintextStart,
                                 std::vector<DeferredBase64url> deferred,
                                 std::span<const std::uint8_t, StreamEncryption::keySize> key,
                                 std::span<const std::uint8_t, StreamEncryption::nonceSize> nonce,
                                 std::span<const std::uint8_t> associatedData)
    : m_envelope(std::move(envelope)),
      m_plaintextStart(plaintextStart),
      m_deferred(std::move(deferred)),
      m_encryption(std::make_unique<StreamEncryption>(key, nonce, associatedData)) {}

void EnvelopeSealing::shareWhileSealing(boost::asio::any_io_executor executor) {
    m_envelope->readiness =
        std::make_shared<ReadyBytes>(std::move(executor), m_envelope->message.size());
}

void EnvelopeSealing::finish() noexcept {
    ReadyBytes* const readiness = m_envelope->readiness.get();
    auto* const message = reinterpret_cast<std::uint8_t*>(m_envelope->message.data());
    const std::size_t plaintextEnd = m_envelope->message.size() - StreamEncryption::tagSize;
    std::size_t sealed = m_plaintextStart;
    if (readiness) readiness->advance(sealed);
    while (sealed < plaintextEnd) {
        if (readiness && readiness->abandoned()) return;
        const std::size_t stepEnd = std::min(sealed + kStepBytes, plaintextEnd);
        encodeDeferredUpTo(stepEnd);
        m_encryption->encrypt({message + sealed, stepEnd - sealed});
        sealed = stepEnd;
        if (readiness) readiness->advance(sealed);
    }
    const auto tag = m_encryption->finish();
    std::memcpy(message + plaintextEnd, tag.data(), tag.size());
    m_encryption.reset();
    if (readiness) readiness->advance(m_envelope->message.size());
}

// Writes the files' text up to `end` of the message (a few characters beyond it at most, to
// finish a group of 4), never again over what an earlier step wrote and encrypted.
void EnvelopeSealing::encodeDeferredUpTo(std::size_t end) {
    char* const message = m_envelope->message.data();
    while (m_nextDeferred < m_deferred.size()) {
        const DeferredBase64url& file = m_deferred[m_nextDeferred];
        const std::vector<std::uint8_t>& bytes = *file.bytes;
        const std::size_t length = base64urlLength(bytes.size());
        const std::size_t wanted = std::min(end - std::min(end, file.offset), length);
        const std::size_t through = std::min((wanted + 3) / 4 * 4, length);
        if (through > m_encodedCharacters) {
            const std::size_t from = m_encodedCharacters / 4 * 3;
            const std::size_t to = through == length ? bytes.size() : through / 4 * 3;
            writeBase64url(message + file.offset + m_encodedCharacters,
                           std::span(bytes.data() + from, to - from));
            m_encodedCharacters = through;
        }
        if (m_encodedCharacters < length) return;
        ++m_nextDeferred;
        m_encodedCharacters = 0;
    }
}

}  // namespace quintarrow
