#pragma once

#include <array>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/ClipboardPayload.h"
#include "protocol/EncryptedEnvelope.h"
#include "protocol/SealedEnvelope.h"

namespace quintarrow {

/// The room identifier and the payload key that a pairing code stands for.
struct PairingKeys {
    std::string roomID;
    std::array<std::uint8_t, 32> payloadKey{};
};

/// Sizes, key derivation and the envelope's encryption. Every operation may run on any thread.
/// The Argon2id master key of the last few pairing codes is kept for the process's lifetime (so
/// that one share derives it once) and wiped at exit.
class QuintarrowCrypto {
public:
    /// The payload's content size in bytes: UTF-8 lengths of the texts and of the bookmark's
    /// title and address, the decoded length of the image, and every file's size. Throws
    /// `QuintarrowProtocolError::malformed` for an image that is not base64url, a negative file
    /// size, or a sum that does not fit.
    static std::int64_t contentBytes(const ClipboardPayload& payload);

    /// The relay room of a pairing code, as 64 lowercase hexadecimal digits. Throws
    /// `QuintarrowProtocolError::invalidPairingCode` for an empty code.
    static std::string deriveRoomID(std::string_view pairingCode);

    /// Both keys of a pairing code; throws like `deriveRoomID`.
    static PairingKeys deriveKeys(std::string_view pairingCode);

    /// Encrypts the payload under a fresh random nonce, binding the header fields to it, into
    /// the envelope's binary form, made whole. The key derivation ends, and its memory is freed,
    /// before the buffer grows.
    static SealedEnvelope seal(const ClipboardPayload& payload, std::string_view pairingCode,
                               std::string_view senderID, std::int64_t lamport,
                               std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
                               const boost::uuids::uuid& id);

    /// `seal` for an envelope that is written as it is made: everything that can fail (the key
    /// derivation, the header, the payload's wire form without the files' text) happens here,
    /// and the envelope's `sealing` then encodes the files and encrypts, one part at a time.
    static SealedEnvelope beginSeal(const ClipboardPayload& payload, std::string_view pairingCode,
                                    std::string_view senderID, std::int64_t lamport,
                                    std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
                                    const boost::uuids::uuid& id);

    /// As `seal` with a given nonce. Only for test vectors: a nonce must never be used twice.
    static SealedEnvelope sealWithNonce(
        const ClipboardPayload& payload, std::string_view pairingCode, std::string_view senderID,
        std::int64_t lamport, std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
        const boost::uuids::uuid& id,
        const std::array<std::uint8_t, EncryptedEnvelope::nonceSize>& nonce);

    /// `seal`, as an envelope of its parts.
    static EncryptedEnvelope encrypt(const ClipboardPayload& payload, std::string_view pairingCode,
                                     std::string_view senderID, std::int64_t lamport,
                                     std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
                                     const boost::uuids::uuid& id);

    /// As above with a given nonce. Only for test vectors: a nonce must never be used twice.
    static EncryptedEnvelope encryptWithNonce(
        const ClipboardPayload& payload, std::string_view pairingCode, std::string_view senderID,
        std::int64_t lamport, std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
        const boost::uuids::uuid& id,
        const std::array<std::uint8_t, EncryptedEnvelope::nonceSize>& nonce);

    /// Decrypts and reads the payload. Throws `decryptionFailed` when the pairing code is wrong
    /// or anything in the header or ciphertext was changed, `malformed` or `unsupportedVersion`
    /// for a plaintext that is not a payload of this version.
    static ClipboardPayload decrypt(const EncryptedEnvelope& envelope,
                                    std::string_view pairingCode);

    /// As above for an envelope that is of no use afterwards: decrypts in the envelope's own
    /// ciphertext and reads the payload from there with `parsePayloadJsonReleasing`, so that a
    /// large item is held once. The ciphertext is freed before this returns or throws.
    static ClipboardPayload decrypt(EncryptedEnvelope&& envelope, std::string_view pairingCode);

    /// Wipes the kept master keys now; for a process that ends without running destructors.
    static void forgetDerivedKeys() noexcept;

    /// The associated data that binds the header fields to the ciphertext.
    static std::string associatedData(const EncryptedEnvelope& envelope);
};

}  // namespace quintarrow
