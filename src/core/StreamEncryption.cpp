/*
 * Encrypts a message in place, piece by piece, while feeding the ciphertext to a running Poly1305
 * state. The constructor derives the subkey and authenticates the associated data, `encrypt` is
 * called for the pieces in message order, and `finish` closes the tag. Poly1305 must see its input
 * in a fixed order: associated data, padding, ciphertext, padding, then both lengths. After
 * `finish` the subkey is gone, so the object cannot be used for another message.
 */
#include "core/StreamEncryption.h"

#include <sodium.h>

namespace quintarrow {
namespace {

// The header reserves 256 raw bytes for this state, which keeps sodium.h out of it. The casts
// below rely on the size matching exactly.
static_assert(sizeof(crypto_onetimeauth_poly1305_state) == 256);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == StreamEncryption::keySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == StreamEncryption::nonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == StreamEncryption::tagSize);

constexpr std::array<std::uint8_t, 16> kZeros{};

std::array<std::uint8_t, 8> littleEndian(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    // Shifting gives the same bytes on any host: 0x0102 becomes 02 01 followed by six zeros.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

}  // namespace

StreamEncryption::StreamEncryption(std::span<const std::uint8_t, keySize> key,
                                   std::span<const std::uint8_t, nonceSize> nonce,
                                   std::span<const std::uint8_t> associatedData)
    : m_associatedDataSize(associatedData.size()) {
    auto* poly1305 = reinterpret_cast<crypto_onetimeauth_poly1305_state*>(m_poly1305.data());
    // XChaCha20: a subkey from the key and the nonce's first 16 bytes; ChaCha20-IETF then runs
    // under it with four zero bytes and the nonce's last 8.
    crypto_core_hchacha20(m_subkey.data(), nonce.data(), key.data(), nullptr);
    // The first four bytes of `m_nonce` keep their initial zeros; the 8 copied here fill the rest
    // of its 12.
    std::copy(nonce.begin() + 16, nonce.end(), m_nonce.begin() + 4);
    // Block 0 of the keystream keys Poly1305; the message is encrypted from block 1.
    std::array<std::uint8_t, 64> block0{};
    crypto_stream_chacha20_ietf(block0.data(), block0.size(), m_nonce.data(), m_subkey.data());
    crypto_onetimeauth_poly1305_init(poly1305, block0.data());
    // The block contains the one-time Poly1305 key, with which tags could be forged.
    sodium_memzero(block0.data(), block0.size());
    crypto_onetimeauth_poly1305_update(poly1305, associatedData.data(), associatedData.size());
    authenticatePadding(associatedData.size());
}

StreamEncryption::~StreamEncryption() {
    // Repeats the wiping in `finish` for an object that is destroyed without reaching it.
    sodium_memzero(m_subkey.data(), m_subkey.size());
    sodium_memzero(m_block.data(), m_block.size());
    sodium_memzero(m_poly1305.data(), m_poly1305.size());
}

void StreamEncryption::encrypt(std::span<std::uint8_t> bytes) {
    crypto_onetimeauth_poly1305_state* poly1305 =
        reinterpret_cast<crypto_onetimeauth_poly1305_state*>(m_poly1305.data());
    std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    // The rest of a block that an earlier step began.
    for (; left > 0 && m_blockUsed < m_block.size(); --left) *at++ ^= m_block[m_blockUsed++];
    // Whole blocks of keystream, from block 1 on: block 0 keyed Poly1305.
    const std::size_t whole = left / m_block.size() * m_block.size();
    // Example: a first step of 100 bytes takes 64 from block 1 here and 36 from block 2 below; the
    // next step begins with the 28 bytes left of block 2.
    if (whole > 0) {
        crypto_stream_chacha20_ietf_xor_ic(at, at, whole, m_nonce.data(), m_nextBlock,
                                           m_subkey.data());
        m_nextBlock += static_cast<std::uint32_t>(whole / m_block.size());
        at += whole;
        left -= whole;
    }
    if (left > 0) {
        // Encrypting zeros yields the bare keystream, which is kept so that the next step can use
        // what this one leaves.
        m_block.fill(0);
        crypto_stream_chacha20_ietf_xor_ic(m_block.data(), m_block.data(), m_block.size(),
                                           m_nonce.data(), m_nextBlock++, m_subkey.data());
        for (m_blockUsed = 0; m_blockUsed < left; ++m_blockUsed)
            at[m_blockUsed] ^= m_block[m_blockUsed];
    }
    // Comes after the XOR because the tag covers the ciphertext, not the plaintext.
    crypto_onetimeauth_poly1305_update(poly1305, bytes.data(), bytes.size());
    m_encrypted += bytes.size();
}

std::array<std::uint8_t, StreamEncryption::tagSize> StreamEncryption::finish() {
    auto* poly1305 = reinterpret_cast<crypto_onetimeauth_poly1305_state*>(m_poly1305.data());
    // The padding depends on the total length, so it is added once here and not after each step.
    authenticatePadding(m_encrypted);
    const auto associatedDataSize = littleEndian(m_associatedDataSize);
    const auto encryptedSize = littleEndian(m_encrypted);
    crypto_onetimeauth_poly1305_update(poly1305, associatedDataSize.data(),
                                       associatedDataSize.size());
    crypto_onetimeauth_poly1305_update(poly1305, encryptedSize.data(), encryptedSize.size());
    std::array<std::uint8_t, tagSize> tag{};
    crypto_onetimeauth_poly1305_final(poly1305, tag.data());
    sodium_memzero(m_subkey.data(), m_subkey.size());
    sodium_memzero(m_block.data(), m_block.size());
    return tag;
}

void StreamEncryption::authenticatePadding(std::size_t length) {
    // Fills up to a multiple of 16: a length of 20 adds 12 zeros, and 32 adds none thanks to the
    // outer modulo.
    crypto_onetimeauth_poly1305_update(
        reinterpret_cast<crypto_onetimeauth_poly1305_state*>(m_poly1305.data()), kZeros.data(),
        (16 - length % 16) % 16);
}

}  // namespace quintarrow
