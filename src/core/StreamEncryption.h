#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quintarrow {

/// XChaCha20-Poly1305 (IETF) encryption of one message in steps, byte for byte what the
/// one-shot detached form makes: the same HChaCha20 subkey, ChaCha20 keystream from block 1 and
/// Poly1305 over the associated data, the ciphertext and both lengths. Lets a large message be
/// sent while its rest is still being encrypted.
class StreamEncryption {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 24;
    static constexpr std::size_t tagSize = 16;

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
    void authenticatePadding(std::size_t length);

    std::array<std::uint8_t, keySize> m_subkey{};
    std::array<std::uint8_t, 12> m_nonce{};
    alignas(16) std::array<std::uint8_t, 256> m_poly1305{};  // crypto_onetimeauth_poly1305_state
    // The keystream's block that the last step ended inside, and how much of it is used.
    std::array<std::uint8_t, 64> m_block{};
    std::size_t m_blockUsed = 64;
    std::uint32_t m_nextBlock = 1;
    std::uint64_t m_associatedDataSize = 0;
    std::uint64_t m_encrypted = 0;
};

}  // namespace quintarrow
