// `decrypt` under a fixed pairing code. The first byte chooses what the rest is:
//  - even: an envelope's binary form from the network, which must be read and decrypted or
//    refused with `QuintarrowProtocolError`;
//  - odd: a plaintext, sealed here under the code's payload key, which must decrypt to what
//    the payload reader makes of it, and fail to decrypt once any header field is changed.
#include <sodium.h>

#include <variant>

#include "FuzzSupport.h"
#include "protocol/EncryptedEnvelope.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/QuintarrowProtocolError.h"

using namespace quintarrow;

namespace {

constexpr std::string_view pairingCode = "fuzz pairing code";

using Outcome = std::variant<ClipboardPayload, QuintarrowProtocolError::Kind>;

Outcome outcome(auto&& read) {
    try {
        return read();
    } catch (const QuintarrowProtocolError& error) {
        return error.kind();
    }
}

EncryptedEnvelope seal(std::string_view plaintext) {
    static const PairingKeys keys = QuintarrowCrypto::deriveKeys(pairingCode);
    EncryptedEnvelope envelope;
    envelope.id = "00000000-0000-4000-8000-000000000000";
    envelope.sender = "fuzz";
    envelope.lamport = 7;
    envelope.createdAt = 1700000000000;
    envelope.nonce.fill(0x42);
    const std::string aad = QuintarrowCrypto::associatedData(envelope);
    envelope.ciphertext.resize(plaintext.size() + EncryptedEnvelope::tagSize);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        envelope.ciphertext.data(), &written,
        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
        reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr,
        envelope.nonce.data(), keys.payloadKey.data());
    envelope.ciphertext.resize(written);
    return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = fuzz::text(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        outcome([&] {
            return QuintarrowCrypto::decrypt(EncryptedEnvelope::fromBinary(fuzz::bytes(rest)),
                                             pairingCode);
        });
        return 0;
    }
    EncryptedEnvelope envelope = seal(rest);
    const Outcome decrypted =
        outcome([&] { return QuintarrowCrypto::decrypt(envelope, pairingCode); });
    const Outcome read = outcome([&] { return parsePayloadJson(rest); });
    fuzz::require(decrypted == read, "decryption gives what the payload reader gives");
    fuzz::require(outcome([&] {
                      return QuintarrowCrypto::decrypt(EncryptedEnvelope(envelope), pairingCode);
                  }) == read,
                  "decryption in place gives the same");

    envelope.lamport += 1;
    const Outcome changed =
        outcome([&] { return QuintarrowCrypto::decrypt(envelope, pairingCode); });
    fuzz::require(changed == Outcome(QuintarrowProtocolError::Kind::decryptionFailed),
                  "a changed header field fails decryption");
    return 0;
}
