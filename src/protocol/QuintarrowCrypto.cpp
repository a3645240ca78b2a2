/*
 * Turns a pairing code into keys, measures a clipboard payload, and seals payloads into envelopes
 * or opens them again. A code first becomes an Argon2id master key, kept in one process-wide cache
 * behind a mutex, and two keyed hashes of that master then give the room identifier and the
 * payload key. The sealing functions meet in `beginSealWithNonce`, which builds the clear header
 * and the plaintext and hands them to an `EnvelopeSealing`; `seal` runs that at once, while
 * `encrypt` also parses the result back into parts. Decrypting rebuilds the same associated data
 * from the header, so both directions depend on `associatedData` giving identical bytes.
 */
#include "protocol/QuintarrowCrypto.h"

#include <sodium.h>

#include <boost/uuid/uuid_io.hpp>
#include <mutex>
#include <new>
#include <stdexcept>

#include "protocol/Base64Url.h"
#include "protocol/QuintarrowProtocolError.h"

namespace quintarrow {
namespace {

// The salt is fixed so that the same code gives the same master key on each device, with nothing
// exchanged first. Changing it, or the Argon2 costs below, gives different rooms and keys for the
// same code.
constexpr std::string_view kPairingSalt = "quintarrow/pair1";
// Separate contexts keep the values derived from one master key apart: knowing the room identifier
// tells nothing about the payload key.
constexpr std::string_view kRoomContext = "quintarrow/room/v1";
constexpr std::string_view kPayloadContext = "quintarrow/payload/v1";
constexpr std::string_view kEnvelopeContext = "quintarrow/envelope/v1";
constexpr unsigned long long kArgonOps = 3;
// 65536 * 1024 is 67108864 bytes, so one derivation needs 64 MiB for as long as it runs.
constexpr std::size_t kArgonMemory = 65536 * 1024;
static_assert(kPairingSalt.size() == crypto_pwhash_SALTBYTES);

using Key = std::array<std::uint8_t, 32>;

// The static is initialised once, even when several threads arrive together. `sodium_init` gives 0
// or, when already started, 1, so only a negative result is a failure; that result is kept, and
// later calls throw again without another try.
void ensureSodium() {
    static const int ready = sodium_init();
    if (ready < 0) throw std::runtime_error("The cryptography library could not be started.");
}

// Keyed BLAKE2b with a 32-byte result; the master key is the hash key and the context string is
// the message.
Key keyedHash(const Key& key, std::string_view message) {
    Key out{};
    crypto_generichash(out.data(), out.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.data(), key.size());
    return out;
}

// Master keys by a hash of their pairing code, so that the code itself is not kept. They live
// in libsodium's guarded allocation (guard pages around it, locked out of swap, wiped when
// freed) and are wiped when the process ends.
class MasterKeyCache {
public:
    // Wiping comes before freeing. Both steps accept a cache that was never used, since `clear`
    // checks for null and `sodium_free` ignores it.
    ~MasterKeyCache() {
        forget();
        sodium_free(m_entries);
    }

    // Takes the lock itself, so it must not be called from `masterKey`, which already holds this
    // non-recursive mutex and uses `clear` instead.
    void forget() noexcept {
        std::lock_guard lock(m_mutex);
        clear();
    }

    // Looks the code up by its unkeyed hash and runs Argon2id only on a miss. The lock is held
    // through the derivation, so a second thread asking for the same code waits and then finds the
    // entry, at the price that other codes wait too. libsodium must have been started before.
    Key masterKey(std::string_view pairingCode) {
        Key fingerprint{};
        crypto_generichash(fingerprint.data(), fingerprint.size(),
                           reinterpret_cast<const unsigned char*>(pairingCode.data()),
                           pairingCode.size(), nullptr, 0);
        std::lock_guard lock(m_mutex);
        // Allocated on first use rather than in the constructor, because `sodium_malloc` may only
        // be called after `sodium_init`.
        if (m_entries == nullptr) {
            m_entries = static_cast<Entry*>(sodium_malloc(sizeof(Entry) * kCapacity));
            if (m_entries == nullptr) throw std::bad_alloc();
            clear();
        }
        for (std::size_t i = 0; i < m_used; ++i) {
            if (m_entries[i].fingerprint == fingerprint) return m_entries[i].master;
        }
        // A full cache is emptied as a whole: the ninth distinct code wipes the eight kept ones
        // and takes slot 0. There is no order of age to maintain.
        if (m_used == kCapacity) clear();
        Entry& entry = m_entries[m_used];
        if (crypto_pwhash(entry.master.data(), entry.master.size(), pairingCode.data(),
                          pairingCode.size(),
                          reinterpret_cast<const unsigned char*>(kPairingSalt.data()), kArgonOps,
                          kArgonMemory, crypto_pwhash_ALG_ARGON2ID13) != 0) {
            // The slot is not counted yet, so a failed derivation leaves the cache as it was, and
            // the next miss uses the same slot.
            sodium_memzero(&entry, sizeof entry);
            throw std::runtime_error("There is not enough memory to derive the pairing key.");
        }
        // The fingerprint and the count are set only after the master key is complete, so a lookup
        // cannot match a half-made entry.
        entry.fingerprint = fingerprint;
        ++m_used;
        // The caller gets a copy outside the guarded memory and has to wipe it, as `deriveKeys`
        // does.
        return entry.master;
    }

private:
    static constexpr std::size_t kCapacity = 8;

    // Plain byte arrays only, so that entries can live in raw memory without constructors and be
    // wiped with `sodium_memzero`. A member that owns memory would break both.
    struct Entry {
        Key fingerprint;
        Key master;
    };

    // The caller holds `m_mutex`, or is alone with the cache. The whole capacity is wiped, not
    // just the used slots, and a cache without an allocation is accepted.
    void clear() noexcept {
        if (m_entries != nullptr) sodium_memzero(m_entries, sizeof(Entry) * kCapacity);
        m_used = 0;
    }

    std::mutex m_mutex;
    Entry* m_entries = nullptr;
    // Slots below this index hold finished entries; the rest hold nothing to be read.
    std::size_t m_used = 0;
};

// One cache for the process, made on first call; its destructor wipes the keys at a normal exit.
MasterKeyCache& masterKeys() {
    static MasterKeyCache cache;
    return cache;
}

// Big-endian, whatever the machine's byte order: 258 becomes 00 00 01 02.
void appendU32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Big-endian two's complement. The conversion to unsigned keeps the bits, so -1 becomes eight FF
// bytes.
void appendI64(std::string& out, std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
}

// The length in front fixes where a text ends; without it "ab" then "c" and "a" then "bc" would
// give the same bytes.
void appendSized(std::string& out, std::string_view text) {
    appendU32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Wipes a key when it goes out of scope, also when a payload turns out to be malformed.
struct KeyWipe {
    // A reference, so the guard wipes the caller's own key. It must be declared after that key, to
    // be destroyed before it.
    Key& key;
    ~KeyWipe() { sodium_memzero(key.data(), key.size()); }
};

std::int64_t checkedAdd(std::int64_t total, std::int64_t more) {
    std::int64_t sum = 0;
    // Signed overflow is undefined in plain C++, so the builtin detects it instead of a test on
    // the finished sum.
    if (__builtin_add_overflow(total, more, &sum)) {
        throw QuintarrowProtocolError::malformed("The clipboard item's size is too large.");
    }
    return sum;
}

std::int64_t textBytes(const std::optional<std::string>& text) {
    return text ? static_cast<std::int64_t>(text->size()) : 0;
}

}  // namespace

// Adds up what the item holds once decoded. A 3-byte text, an image of 4 base64url characters (3
// bytes) and a file of 10 bytes give 16. Absent parts count 0.
std::int64_t QuintarrowCrypto::contentBytes(const ClipboardPayload& payload) {
    std::int64_t total = textBytes(payload.text) + textBytes(payload.html) + textBytes(payload.rtf);
    if (payload.bookmark) {
        total = checkedAdd(total, static_cast<std::int64_t>(payload.bookmark->title.size() +
                                                            payload.bookmark->url.size()));
    }
    if (payload.png) {
        const auto decoded = base64urlDecodedLength(*payload.png);
        if (!decoded) {
            throw QuintarrowProtocolError::malformed(
                "The clipboard item's image is not valid base64url.");
        }
        total = checkedAdd(total, static_cast<std::int64_t>(*decoded));
    }
    if (payload.files) {
        for (const PortableClipboardEntry& entry : *payload.files) {
            // A negative size would lower the total and hide the size of other files.
            if (entry.size < 0) {
                throw QuintarrowProtocolError::malformed(
                    "The clipboard item has a file with a negative size.");
            }
            total = checkedAdd(total, entry.size);
        }
    }
    return total;
}

PairingKeys QuintarrowCrypto::deriveKeys(std::string_view pairingCode) {
    if (pairingCode.empty()) throw QuintarrowProtocolError::invalidPairingCode();
    // Has to come before the cache is touched, which hashes and allocates with libsodium.
    ensureSodium();
    Key master = masterKeys().masterKey(pairingCode);
    PairingKeys keys;
    const Key room = keyedHash(master, kRoomContext);
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first, so 0xa7 gives "a7", and 32 bytes give the 64 lowercase digits that
    // `isRoomIdentifier` demands.
    for (std::uint8_t byte : room) {
        keys.roomID.push_back(kHex[byte >> 4]);
        keys.roomID.push_back(kHex[byte & 15]);
    }
    keys.payloadKey = keyedHash(master, kPayloadContext);
    // Wipes this copy only; the cache keeps its own for the next call.
    sodium_memzero(master.data(), master.size());
    return keys;
}

// Costs a full Argon2id run when the code is not in the cache, although only the room is wanted.
std::string QuintarrowCrypto::deriveRoomID(std::string_view pairingCode) {
    return deriveKeys(pairingCode).roomID;
}

// Later calls still work; they derive the master key afresh.
void QuintarrowCrypto::forgetDerivedKeys() noexcept { masterKeys().forget(); }

// The layout is part of the format: a change here makes existing envelopes undecryptable. With a
// 36-character id and a 3-byte sender it is 22 + 40 + 7 + 8 + 8 + 1 + 8 = 94 bytes. The nonce is
// left out because the cipher takes it directly.
std::string QuintarrowCrypto::associatedData(const EncryptedEnvelope& envelope) {
    std::string aad(kEnvelopeContext);
    appendSized(aad, envelope.id);
    appendSized(aad, envelope.sender);
    appendI64(aad, envelope.lamport);
    appendI64(aad, envelope.createdAt);
    // The flag keeps "no expiry" apart from an expiry of 0, which would otherwise both be eight
    // zero bytes.
    aad.push_back(envelope.expiresAt ? '\x01' : '\x00');
    appendI64(aad, envelope.expiresAt.value_or(0));
    return aad;
}

namespace {

// Starts libsodium itself, because it runs while the arguments are evaluated, before any key
// derivation.
std::array<std::uint8_t, EncryptedEnvelope::nonceSize> randomNonce() {
    ensureSodium();
    std::array<std::uint8_t, EncryptedEnvelope::nonceSize> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    return nonce;
}

SealedEnvelope beginSealWithNonce(
    const ClipboardPayload& payload, std::string_view pairingCode, std::string_view senderID,
    std::int64_t lamport, std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
    const boost::uuids::uuid& id,
    const std::array<std::uint8_t, EncryptedEnvelope::nonceSize>& nonce) {
    PairingKeys keys = QuintarrowCrypto::deriveKeys(pairingCode);
    const KeyWipe wipe{keys.payloadKey};
    EncryptedEnvelope header;
    header.id = boost::uuids::to_string(id);
    header.sender = std::string(senderID);
    header.lamport = lamport;
    header.createdAt = createdAt;
    header.expiresAt = expiresAt;
    header.nonce = nonce;
    // The header must be complete, nonce included, before it is written out.
    const std::string headerJson = header.headerJson();
    const std::string aad = QuintarrowCrypto::associatedData(header);

    // "QTE1", the header's length, the header, then the payload's wire form, which the sealing
    // completes with the files' text and encrypts, and the tag.
    std::string start;
    std::vector<DeferredBase64url> deferred;
    // The 8 is the four bytes of "QTE1" plus the four of the header's length.
    start.reserve(8 + headerJson.size() + payloadJsonSizeHint(payload, /*withFileBytes=*/false));
    start += "QTE1";
    appendU32(start, static_cast<std::uint32_t>(headerJson.size()));
    start += headerJson;
    // What lies before this offset stays readable, what follows is encrypted. A header of 200
    // bytes puts it at 208.
    const std::size_t plaintextStart = start.size();
    appendPayloadJson(start, payload, &deferred);
    // The message stays empty here. `aad` and `keys` end with this function, so the sealing cannot
    // refer to them afterwards.
    return {header.id,
            {},
            std::make_shared<EnvelopeSealing>(
                std::move(start), plaintextStart, std::move(deferred), keys.payloadKey, nonce,
                std::span(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()))};
}

}  // namespace

SealedEnvelope QuintarrowCrypto::beginSeal(const ClipboardPayload& payload,
                                           std::string_view pairingCode, std::string_view senderID,
                                           std::int64_t lamport, std::int64_t createdAt,
                                           std::optional<std::int64_t> expiresAt,
                                           const boost::uuids::uuid& id) {
    return beginSealWithNonce(payload, pairingCode, senderID, lamport, createdAt, expiresAt, id,
                              randomNonce());
}

SealedEnvelope QuintarrowCrypto::seal(const ClipboardPayload& payload, std::string_view pairingCode,
                                      std::string_view senderID, std::int64_t lamport,
                                      std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
                                      const boost::uuids::uuid& id) {
    return sealWithNonce(payload, pairingCode, senderID, lamport, createdAt, expiresAt, id,
                         randomNonce());
}

SealedEnvelope QuintarrowCrypto::sealWithNonce(
    const ClipboardPayload& payload, std::string_view pairingCode, std::string_view senderID,
    std::int64_t lamport, std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
    const boost::uuids::uuid& id,
    const std::array<std::uint8_t, EncryptedEnvelope::nonceSize>& nonce) {
    SealedEnvelope sealed = beginSealWithNonce(payload, pairingCode, senderID, lamport, createdAt,
                                               expiresAt, id, nonce);
    // The buffer has the full final size, so a single `next` call is given room for the entire
    // envelope.
    sealed.message.resize(sealed.sealing->size());
    sealed.sealing->next(
        {reinterpret_cast<std::uint8_t*>(sealed.message.data()), sealed.message.size()});
    sealed.sealing.reset();
    return sealed;
}

EncryptedEnvelope QuintarrowCrypto::encrypt(const ClipboardPayload& payload,
                                            std::string_view pairingCode, std::string_view senderID,
                                            std::int64_t lamport, std::int64_t createdAt,
                                            std::optional<std::int64_t> expiresAt,
                                            const boost::uuids::uuid& id) {
    return encryptWithNonce(payload, pairingCode, senderID, lamport, createdAt, expiresAt, id,
                            randomNonce());
}

EncryptedEnvelope QuintarrowCrypto::encryptWithNonce(
    const ClipboardPayload& payload, std::string_view pairingCode, std::string_view senderID,
    std::int64_t lamport, std::int64_t createdAt, std::optional<std::int64_t> expiresAt,
    const boost::uuids::uuid& id,
    const std::array<std::uint8_t, EncryptedEnvelope::nonceSize>& nonce) {
    // Goes through the binary form and reads it back, so the parts come from the same parser that
    // incoming envelopes use.
    const SealedEnvelope sealed =
        sealWithNonce(payload, pairingCode, senderID, lamport, createdAt, expiresAt, id, nonce);
    return EncryptedEnvelope::fromBinary(
        {reinterpret_cast<const std::uint8_t*>(sealed.message.data()), sealed.message.size()});
}

ClipboardPayload QuintarrowCrypto::decrypt(const EncryptedEnvelope& envelope,
                                           std::string_view pairingCode) {
    // Works on a copy, because the other overload takes the ciphertext out of its envelope.
    return decrypt(EncryptedEnvelope(envelope), pairingCode);
}

ClipboardPayload QuintarrowCrypto::decrypt(EncryptedEnvelope&& envelope,
                                           std::string_view pairingCode) {
    std::vector<std::uint8_t> text = std::move(envelope.ciphertext);
    // Too short to hold a tag, so it is refused before the costly key derivation.
    if (text.size() < EncryptedEnvelope::tagSize) throw QuintarrowProtocolError::decryptionFailed();
    PairingKeys keys = deriveKeys(pairingCode);
    const KeyWipe wipe{keys.payloadKey};
    // Reads header fields only, so it does not matter that the ciphertext has been moved out.
    const std::string aad = associatedData(envelope);
    unsigned long long written = 0;
    // The tag is checked over the whole ciphertext before any byte is decrypted, so decrypting
    // in place is safe; the plaintext ends where the tag began.
    const int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
        text.data(), &written, nullptr, text.data(), text.size(),
        reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), envelope.nonce.data(),
        keys.payloadKey.data());
    // A failed tag cannot tell a wrong code from changed data, hence one error for both.
    if (result != 0) throw QuintarrowProtocolError::decryptionFailed();
    return parsePayloadJsonReleasing(std::span(text.data(), static_cast<std::size_t>(written)));
}

}  // namespace quintarrow
