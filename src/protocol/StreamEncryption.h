#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;

namespace quintarrow {

/// XChaCha20-Poly1305 (IETF) encryption of one message in steps, byte for byte what the
/// one-shot detached form makes: ChaCha20-Poly1305 (IETF) under the HChaCha20 subkey of the key
/// and the nonce's first 16 bytes, with four zero bytes and the nonce's last 8 as its nonce.
/// Lets a large message be sent while its rest is still being encrypted.
class StreamEncryption {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 24;
    static constexpr std::size_t tagSize = 16;

    /// Loads OpenSSL's implementation of the cipher, once per process; the first load reads
    /// OpenSSL's configuration and takes a few milliseconds, which a caller with time to spare
    /// can spend before its first message. Throws `std::runtime_error` when OpenSSL offers no
    /// ChaCha20-Poly1305.
    static void loadCipher();

    /// Throws as `loadCipher`, and `std::bad_alloc` when the cipher's state cannot be made.
    StreamEncryption(std::span<const std::uint8_t, keySize> key,
                     std::span<const std::uint8_t, nonceSize> nonce,
                     std::span<const std::uint8_t> associatedData);
    ~StreamEncryption();
    StreamEncryption(const StreamEncryption&) = delete;
    StreamEncryption& operator=(const StreamEncryption&) = delete;

    /// Encrypts the next `bytes` of the message where they lie; steps may have any size.
    void encrypt(std::span<std::uint8_t> bytes);

    /// The tag over everything encrypted; the state is wiped and of no further use.
    std::array<std::uint8_t, tagSize> finish();

private:
    // OpenSSL's stitched ChaCha20-Poly1305, several times libsodium's speed on wide vectors.
    evp_cipher_ctx_st* m_cipher;
};

}  // namespace quintarrow
