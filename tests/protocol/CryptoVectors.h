/*
 * Supplies deterministic inputs for the key and envelope vectors, so that a run of the same
 * derivation and encryption gives the same bytes each time. Nonces, ids and times are constants
 * here because fresh random values would make the output impossible to compare with stored files.
 * The two list functions build their values anew on each call and share no state.
 */
#pragma once

#include <array>
#include <boost/uuid/string_generator.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/ClipboardPayload.h"
#include "protocol/EncryptedEnvelope.h"

// The fixed inputs of the published test vectors, shared by the test and by the small program
// that prints the vector files.
namespace quintarrow::test {

struct KeyVectorInput {
    std::string name;
    std::string pairingCode;
};

// The test compares the length of this list with the number of stored key files, so an entry added
// here needs its file as well.
inline std::vector<KeyVectorInput> keyVectorInputs() {
    return {{"ascii", "correct horse battery staple"},
            {"digits", "481-226-907"},
            {"unicode", "pa\xc3\xafring \xe2\x80\xa6 code"}};
}

struct EnvelopeVectorInput {
    std::string name;
    ClipboardPayload payload;
    std::string pairingCode = "481-226-907";
    std::string id;
    std::string sender;
    std::int64_t lamport = 0;
    std::int64_t createdAt = 0;
    std::optional<std::int64_t> expiresAt;
    std::array<std::uint8_t, EncryptedEnvelope::nonceSize> nonce{};
};

// The sum is cut to eight bits, so it wraps: a start of 0xf0 gives 0xf0 to 0xff and then 0x00 to
// 0x07.
inline std::array<std::uint8_t, EncryptedEnvelope::nonceSize> countingNonce(std::uint8_t first) {
    std::array<std::uint8_t, EncryptedEnvelope::nonceSize> nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) {
        nonce[i] = static_cast<std::uint8_t>(first + i);
    }
    return nonce;
}

inline std::vector<EnvelopeVectorInput> envelopeVectorInputs() {
    EnvelopeVectorInput text{"text", ClipboardPayload{1, "hello"}};
    text.id = "6f1c2b4e-8a3d-4f5e-9b7c-0d1e2f3a4b5c";
    text.sender = "mac-share-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    text.lamport = 1734355200000;
    text.createdAt = 1734355200000;
    text.nonce = countingNonce(0);

    EnvelopeVectorInput link{
        "link-with-expiry",
        ClipboardPayload{1, "https://example.com/a?b=c", std::nullopt, std::nullopt,
                         ClipboardBookmark{"example.com", "https://example.com/a?b=c"}}};
    link.id = "00000000-0000-4000-8000-000000000001";
    link.sender = "laptop";
    link.lamport = 7;
    link.createdAt = -1;
    link.expiresAt = 1734358800000;
    link.nonce = countingNonce(0x80);

    EnvelopeVectorInput file{
        "file",
        ClipboardPayload{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::vector{PortableClipboardEntry::file("notes.txt", "aGkK", 3)}}};
    // Takes the integer fields to both ends of their range. An expiry of 0 is a present value,
    // unlike the unset one of the text entry.
    file.id = "ffffffff-ffff-4fff-bfff-ffffffffffff";
    file.sender = "ünïcode device";
    file.lamport = INT64_MAX;
    file.createdAt = INT64_MIN;
    file.expiresAt = 0;
    file.nonce = countingNonce(0xf0);
    return {text, link, file};
}

// Boost's generator throws on text that is not a UUID.
inline boost::uuids::uuid uuidFrom(const std::string& text) {
    return boost::uuids::string_generator()(text);
}

}  // namespace quintarrow::test
