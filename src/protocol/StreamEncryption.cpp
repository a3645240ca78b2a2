/*
 * Encrypts one message in place and in steps: libsodium derives a subkey from the key and part of
 * the nonce, and OpenSSL's ChaCha20-Poly1305 does the rest under that subkey. The constructor keys
 * the context and feeds in the associated data, encrypt() then takes the message in order, and
 * finish() gives the tag. That order is fixed, because the tag covers the associated data before
 * the ciphertext. finish() resets the context, so an object serves one message.
 */
#include "protocol/StreamEncryption.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace quintarrow {
namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == StreamEncryption::keySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == StreamEncryption::nonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == StreamEncryption::tagSize);

// OpenSSL takes lengths as `int`.
constexpr std::size_t kLargestStep = std::size_t{1} << 30;

// The cipher's calls fail only when OpenSSL cannot allocate, or on a state or arguments this
// class never gives them.
void require(int result) {
    if (result != 1) throw std::bad_alloc();
}

const EVP_CIPHER* chacha20Poly1305() {
    // The static is initialised once even when threads race here; if the fetch throws, the next
    // call tries again.
    static const EVP_CIPHER* const cipher = [] {
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        if (fetched == nullptr) {
            throw std::runtime_error("OpenSSL offers no ChaCha20-Poly1305 to encrypt with.");
        }
        return fetched;
    }();
    return cipher;
}

}  // namespace

void StreamEncryption::loadCipher() { chacha20Poly1305(); }

StreamEncryption::StreamEncryption(std::span<const std::uint8_t, keySize> key,
                                   std::span<const std::uint8_t, nonceSize> nonce,
                                   std::span<const std::uint8_t> associatedData)
    : m_cipher(nullptr) {
    const EVP_CIPHER* cipher = chacha20Poly1305();
    m_cipher = EVP_CIPHER_CTX_new();
    if (m_cipher == nullptr) throw std::bad_alloc();
    std::array<std::uint8_t, keySize> subkey{};
    std::array<std::uint8_t, 12> innerNonce{};
    crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
    // Bytes 16 to 23 of the nonce land at 4 to 11; the first four stay zero from the
    // initialisation.
    std::copy(nonce.begin() + 16, nonce.end(), innerNonce.begin() + 4);
    const int keyed =
        EVP_EncryptInit_ex(m_cipher, cipher, nullptr, subkey.data(), innerNonce.data());
    // The result of keying is checked only after this, so that the subkey is wiped even when the
    // check throws.
    sodium_memzero(subkey.data(), subkey.size());
    try {
        require(keyed);
        for (std::size_t from = 0; from < associatedData.size(); from += kLargestStep) {
            const auto step =
                static_cast<int>(std::min(kLargestStep, associatedData.size() - from));
            int written = 0;
            // A null output pointer marks the input as associated data: it is authenticated, not
            // encrypted.
            require(
                EVP_EncryptUpdate(m_cipher, nullptr, &written, associatedData.data() + from, step));
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed here.
        EVP_CIPHER_CTX_free(m_cipher);
        throw;
    }
}

StreamEncryption::~StreamEncryption() { EVP_CIPHER_CTX_free(m_cipher); }

void StreamEncryption::encrypt(std::span<std::uint8_t> bytes) {
    // 2.5 GiB, for example, goes in steps of 1, 1 and 0.5 GiB; an empty span makes no call.
    for (std::size_t from = 0; from < bytes.size(); from += kLargestStep) {
        const auto step = static_cast<int>(std::min(kLargestStep, bytes.size() - from));
        int written = 0;
        require(
            EVP_EncryptUpdate(m_cipher, bytes.data() + from, &written, bytes.data() + from, step));
        require(written == step ? 1 : 0);
    }
}

std::array<std::uint8_t, StreamEncryption::tagSize> StreamEncryption::finish() {
    std::array<std::uint8_t, tagSize> tag{};
    int written = 0;
    // The tag can be read only after this call, which has no bytes left to write for this cipher.
    require(EVP_EncryptFinal_ex(m_cipher, nullptr, &written));
    require(EVP_CIPHER_CTX_ctrl(m_cipher, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                                tag.data()));
    EVP_CIPHER_CTX_reset(m_cipher);
    return tag;
}

}  // namespace quintarrow
