/*
 * Pins the key derivation, the envelope format and the encryption to stored vectors, then probes
 * them with round trips, altered envelopes and malformed messages. The vector tests read JSON
 * files and compare exact bytes, and also require the protocol document to quote the same values.
 * Other tests make sample envelopes with random ids and nonces, so they compare behaviour and
 * error kinds instead of fixed output. Failures are told apart by kind: a message that cannot be
 * parsed is malformed, while one that parses but does not authenticate is a decryption failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <filesystem>
#include <span>

#include "CryptoVectors.h"
#include "protocol/Base64Url.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/QuintarrowProtocolError.h"
#include "support/TestFiles.h"

namespace quintarrow {
namespace {

namespace json = boost::json;
using Kind = QuintarrowProtocolError::Kind;

// Reads two digits at a time, and the loop condition drops a single digit left at the end: "0a1"
// gives just 0x0a. Text that does not start with a hex digit makes std::stoi throw.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Takes strings as well as byte containers. The cast matters for strings, where char may be
// signed: without it the byte 0xc3 could be negative and its shift would index before the table.
// With it, 0xc3 gives 'c' and then '3'.
std::string toHex(const auto& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto byte : bytes) {
        const auto b = static_cast<std::uint8_t>(byte);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Directory iteration has no defined order, so callers must take all they need from each object
// and not pair the results with the input list by position.
std::vector<json::object> vectorFiles(const std::string& prefix) {
    std::vector<json::object> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(test::sourcePath("docs/vectors"))) {
        if (entry.path().filename().string().starts_with(prefix)) {
            files.push_back(json::parse(test::readTextFile(entry.path())).as_object());
        }
    }
    return files;
}

// An exception of another type passes through and fails the test by itself. If nothing is thrown,
// the failure is recorded first and the returned kind only satisfies the signature.
Kind errorKind(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const QuintarrowProtocolError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no QuintarrowProtocolError thrown";
    return Kind::rejected;
}

const std::string kCode = "481-226-907";

// The id is random on each call, so a test that compares envelopes must keep one result and not
// call this twice.
EncryptedEnvelope sampleEnvelope(const ClipboardPayload& payload = ClipboardPayload{1, "hi"}) {
    return QuintarrowCrypto::encrypt(payload, kCode, "device-1", 5, 1700000000000, std::nullopt,
                                     boost::uuids::random_generator()());
}

TEST(CryptoVectors, KeysMatchThePublishedVectors) {
    const auto vectors = vectorFiles("keys-");
    // Without this count, a folder with no matching files would let the loop run zero times and
    // the test pass.
    ASSERT_EQ(vectors.size(), test::keyVectorInputs().size());
    const std::string documentation = test::readTextFile(test::sourcePath("docs/protocol.md"));
    for (const json::object& vector : vectors) {
        const std::string code(vector.at("pairingCode").as_string());
        const PairingKeys keys = QuintarrowCrypto::deriveKeys(code);
        EXPECT_EQ(keys.roomID, vector.at("roomID").as_string()) << code;
        // The room can be derived alone or along with the payload key, and both ways must agree,
        // or devices with the same code could end up in different rooms.
        EXPECT_EQ(QuintarrowCrypto::deriveRoomID(code), keys.roomID);
        EXPECT_EQ(toHex(keys.payloadKey), vector.at("payloadKey").as_string()) << code;
        EXPECT_NE(documentation.find(keys.roomID), std::string::npos) << "docs lack " << code;
    }
}

TEST(CryptoVectors, EnvelopesMatchThePublishedVectorsByteForByte) {
    const auto vectors = vectorFiles("envelope-");
    ASSERT_EQ(vectors.size(), test::envelopeVectorInputs().size());
    const std::string documentation = test::readTextFile(test::sourcePath("docs/protocol.md"));
    for (const json::object& vector : vectors) {
        const std::string plaintext(vector.at("plaintext").as_string());
        const ClipboardPayload payload = parsePayloadJson(plaintext);
        // The payload must serialise back to exactly the stored text. Otherwise the ciphertext
        // comparison below would fail because of the JSON and not the encryption.
        ASSERT_EQ(payloadJson(payload), plaintext);

        std::optional<std::int64_t> expiresAt;
        // The key must be present even when there is no expiry, because at() throws on a missing
        // key. A null stands for no expiry and leaves the optional empty.
        if (!vector.at("expiresAt").is_null())
            expiresAt = vector.at("expiresAt").to_number<std::int64_t>();
        std::array<std::uint8_t, EncryptedEnvelope::nonceSize> nonce{};
        const auto nonceBytes = fromHex(vector.at("nonce").as_string());
        // Has to come before the copy, which would write past the array if the vector held more
        // bytes than it.
        ASSERT_EQ(nonceBytes.size(), nonce.size());
        std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());
        const std::string code(vector.at("pairingCode").as_string());

        // Passing the nonce in makes the result reproducible; encrypt picks a different one per
        // call and could not be compared with a stored envelope.
        const EncryptedEnvelope envelope = QuintarrowCrypto::encryptWithNonce(
            payload, code, std::string(vector.at("sender").as_string()),
            vector.at("lamport").to_number<std::int64_t>(),
            vector.at("createdAt").to_number<std::int64_t>(), expiresAt,
            test::uuidFrom(std::string(vector.at("id").as_string())), nonce);
        const std::string expected(vector.at("envelope").as_string());
        // Checked apart from the whole message, so that a failure shows whether the authenticated
        // header data or only the ciphertext differs.
        EXPECT_EQ(toHex(QuintarrowCrypto::associatedData(envelope)), vector.at("aad").as_string());
        EXPECT_EQ(toHex(envelope.binary()), expected);
        EXPECT_NE(documentation.find(expected), std::string::npos) << "docs lack " << plaintext;

        // Starts from the stored bytes and not from the envelope just made, so reading and
        // decrypting are tested against the published form too.
        const EncryptedEnvelope read = EncryptedEnvelope::fromBinary(fromHex(expected));
        EXPECT_EQ(read, envelope);
        EXPECT_EQ(QuintarrowCrypto::decrypt(read, code), payload);

        // A share holds its file's bytes and encodes them while sealing in place: the same
        // message, byte for byte.
        ClipboardPayload asShared = payload;
        // Payloads without files go through the sealing unchanged.
        if (asShared.files) {
            for (PortableClipboardEntry& entry : *asShared.files) {
                auto bytes = decodeBase64url(entry.content);
                ASSERT_TRUE(bytes);
                // The entry is replaced by one that holds raw bytes under the same name, so the
                // sealing has to produce the base64url text that the stored plaintext already
                // contains.
                entry = PortableClipboardEntry::fileOfBytes(
                    entry.name, std::make_shared<const std::vector<std::uint8_t>>(*bytes));
            }
        }
        const SealedEnvelope sealed = QuintarrowCrypto::sealWithNonce(
            asShared, code, envelope.sender, envelope.lamport, envelope.createdAt,
            envelope.expiresAt, test::uuidFrom(envelope.id), nonce);
        EXPECT_EQ(sealed.id, envelope.id);
        EXPECT_EQ(toHex(sealed.message), expected);
    }
}

TEST(QuintarrowCrypto, RoundTripsEveryKindOfPayload) {
    const std::string png = "iVBORw0KGgo";
    // Each payload sets a different mix of the optional fields, including a file of zero bytes,
    // whose empty content must come back as a present file.
    const ClipboardPayload payloads[] = {
        ClipboardPayload{1, "plain \xe2\x80\xa6 text"},
        ClipboardPayload{1, "bold", "<b>bold</b>"},
        ClipboardPayload{1, "https://a.example/x", std::nullopt, std::nullopt,
                         ClipboardBookmark{"a.example", "https://a.example/x"}},
        ClipboardPayload{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, png},
        ClipboardPayload{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::vector{PortableClipboardEntry::file("a.bin", "AAEC", 3)}},
        ClipboardPayload{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::vector{PortableClipboardEntry::file("empty", "", 0)}},
        ClipboardPayload{1, std::nullopt, std::nullopt, "{\\rtf1 x}", std::nullopt, std::nullopt,
                         std::nullopt, ClipboardTransfer{R"({"id":"t"})"}},
    };
    for (const ClipboardPayload& payload : payloads) {
        const EncryptedEnvelope envelope = sampleEnvelope(payload);
        // Passing through the binary form checks the writer and reader as well as the cipher.
        const EncryptedEnvelope wire = EncryptedEnvelope::fromBinary(envelope.binary());
        EXPECT_EQ(wire, envelope);
        EXPECT_EQ(QuintarrowCrypto::decrypt(wire, kCode), payload) << payloadJson(payload);
    }
}

TEST(QuintarrowCrypto, EveryEnvelopeHasItsOwnNonceAndTheUuidAsItsIdentifier) {
    // Given in upper case on purpose: the envelope's id must come out in lower case, since it is
    // written from the UUID's value and not from this text.
    const boost::uuids::uuid id = test::uuidFrom("6F1C2B4E-8A3D-4F5E-9B7C-0D1E2F3A4B5C");
    const auto first = QuintarrowCrypto::encrypt(ClipboardPayload{1, "x"}, kCode, "d", 1, 2, 3, id);
    const auto second =
        QuintarrowCrypto::encrypt(ClipboardPayload{1, "x"}, kCode, "d", 1, 2, 3, id);
    EXPECT_EQ(first.id, "6f1c2b4e-8a3d-4f5e-9b7c-0d1e2f3a4b5c");
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_NE(first.ciphertext, second.ciphertext);
}

TEST(QuintarrowCrypto, DecryptionFailsOnAnyChange) {
    const EncryptedEnvelope original = sampleEnvelope();
    std::vector<std::pair<std::string, EncryptedEnvelope>> changed;
    // Each mutation works on its own copy, so every case differs from the original in one way
    // only.
    const auto change = [&](std::string name, auto mutate) {
        EncryptedEnvelope copy = original;
        mutate(copy);
        changed.emplace_back(std::move(name), std::move(copy));
    };
    // Picks a letter that is sure to differ: 'a' becomes 'b', and anything else becomes 'a'.
    change("id", [](auto& e) { e.id[0] = e.id[0] == 'a' ? 'b' : 'a'; });
    change("sender", [](auto& e) { e.sender = "device-2"; });
    change("lamport", [](auto& e) { e.lamport += 1; });
    change("createdAt", [](auto& e) { e.createdAt -= 1; });
    // An absent expiry and an expiry of 0 must not authenticate as the same envelope.
    change("expiresAt added", [](auto& e) { e.expiresAt = 0; });
    change("nonce", [](auto& e) { e.nonce[23] ^= 1; });
    // The ciphertext field ends with the tag, so this loop flips a bit in each tag byte too.
    for (std::size_t i = 0; i < original.ciphertext.size(); ++i) {
        change("ciphertext byte " + std::to_string(i), [i](auto& e) { e.ciphertext[i] ^= 0x80; });
    }
    change("ciphertext truncated", [](auto& e) { e.ciphertext.pop_back(); });
    for (const auto& [name, envelope] : changed) {
        EXPECT_EQ(errorKind([&] { QuintarrowCrypto::decrypt(envelope, kCode); }),
                  Kind::decryptionFailed)
            << name;
    }
    // A wrong code is reported just like a changed envelope, so callers cannot tell the two apart
    // by kind.
    EXPECT_EQ(errorKind([&] { QuintarrowCrypto::decrypt(original, "481-226-908"); }),
              Kind::decryptionFailed);
}

TEST(QuintarrowCrypto, RefusesAnEmptyPairingCode) {
    EXPECT_EQ(errorKind([] { QuintarrowCrypto::deriveRoomID(""); }), Kind::invalidPairingCode);
    EXPECT_EQ(errorKind([] {
                  QuintarrowCrypto::encrypt(ClipboardPayload{1, "x"}, "", "d", 1, 2, std::nullopt,
                                            boost::uuids::random_generator()());
              }),
              Kind::invalidPairingCode);
    EXPECT_STREQ(QuintarrowProtocolError::invalidPairingCode().what(),
                 "The pairing code is empty.");
}

TEST(QuintarrowCrypto, TheRoomDependsOnEveryByteOfThePairingCode) {
    // The second code differs only by a trailing space, which must not be trimmed before
    // derivation.
    EXPECT_NE(QuintarrowCrypto::deriveRoomID("481-226-907"),
              QuintarrowCrypto::deriveRoomID("481-226-907 "));
    EXPECT_EQ(QuintarrowCrypto::deriveRoomID("481-226-907").size(), 64u);
}

TEST(EncryptedEnvelope, ReaderRefusesMalformedMessages) {
    const std::vector<std::uint8_t> good = sampleEnvelope().binary();
    // Bytes 4 to 7 hold the header length, most significant first. Widening to 32 bits before the
    // shift keeps a high byte from overflowing a signed int.
    const std::uint32_t headerLength = (std::uint32_t{good[4]} << 24) |
                                       (std::uint32_t{good[5]} << 16) |
                                       (std::uint32_t{good[6]} << 8) | good[7];
    // Writes only the two low length bytes, so the header must stay under 65'536 bytes. For "[]"
    // and 16 ciphertext bytes the length field is 2 and the message has 8 + 2 + 16 = 26 bytes.
    const auto withHeader = [&](const std::string& header, std::size_t ciphertextBytes) {
        // Sized once and filled in place: GCC 12 at -O3 warns falsely on inserting after the
        // eight-byte start.
        std::vector<std::uint8_t> out(8 + header.size() + ciphertextBytes, 0);
        std::copy_n("QTE1", 4, out.begin());
        out[6] = static_cast<std::uint8_t>(header.size() >> 8);
        out[7] = static_cast<std::uint8_t>(header.size());
        std::copy(header.begin(), header.end(), out.begin() + 8);
        return out;
    };
    // These 32 base64url characters carry 24 bytes, the full nonce; the 31 characters in the
    // short-nonce case carry 23.
    const std::string nonce24 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX";
    const std::string validHeader = R"({"id":"i","sender":"s","lamport":1,"createdAt":2,)"
                                    R"("expiresAt":null,"nonce":")" +
                                    nonce24 + "\"}";
    struct Case {
        std::string name;
        std::vector<std::uint8_t> message;
    };
    // The cases go from the outside in: the fixed eight-byte start, the declared header length,
    // the header's JSON and field types, and last the ciphertext's minimum length.
    std::vector<Case> cases = {
        {"empty", {}},
        {"seven bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 7)},
        {"other magic",
         [&] {
             auto m = good;
             m[3] = '2';
             return m;
         }()},
        {"header past the end",
         std::vector<std::uint8_t>(good.begin(), good.begin() + 8 + headerLength - 1)},
        {"header length near 4 GiB",
         [&] {
             auto m = good;
             // Raises the declared length to at least 0xff000000, far beyond the real message,
             // which the reader must refuse by comparing lengths.
             m[4] = 0xff;
             return m;
         }()},
        {"header not JSON", withHeader("{\"id\":", 16)},
        {"header an array", withHeader("[]", 16)},
        {"lamport a text", withHeader(R"({"id":"i","sender":"s","lamport":"1","createdAt":2,)"
                                      R"("expiresAt":null,"nonce":")" +
                                          nonce24 + "\"}",
                                      16)},
        {"expiresAt missing", withHeader(R"({"id":"i","sender":"s","lamport":1,"createdAt":2,)"
                                         R"("nonce":")" +
                                             nonce24 + "\"}",
                                         16)},
        {"nonce of 23 bytes",
         withHeader(R"({"id":"i","sender":"s","lamport":1,"createdAt":2,)"
                    R"("expiresAt":null,"nonce":"AAECAwQFBgcICQoLDA0ODxAREhMUFRY"})",
                    16)},
        {"ciphertext of 15 bytes", withHeader(validHeader, 15)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorKind([&] { EncryptedEnvelope::fromBinary(c.message); }), Kind::malformed)
            << c.name;
        // The relay's reading of the header alone refuses the same.
        EXPECT_EQ(errorKind([&] { EncryptedEnvelope::headerOf(c.message); }), Kind::malformed)
            << c.name;
        // So does its reading from the message's start alone, cut where the header says.
        const std::span<const std::uint8_t> message(c.message);
        // Falls back to the eight fixed bytes when no head size can be given. The std::min below
        // is needed because the empty and seven-byte messages are shorter than that, and
        // span::first must not exceed the span.
        const std::size_t head = EncryptedEnvelope::headSize(message).value_or(8);
        EXPECT_EQ(errorKind([&] {
                      EncryptedEnvelope::headerOf(message.first(std::min(head, message.size())),
                                                  message.size());
                  }),
                  Kind::malformed)
            << c.name;
    }
    // Sixteen zero bytes are enough here, as reading checks the length and does not decrypt. This
    // also shows that the refusals above come from the one defect in each case and not from the
    // helper.
    EXPECT_NO_THROW(EncryptedEnvelope::fromBinary(withHeader(validHeader, 16)));
    EXPECT_NO_THROW(EncryptedEnvelope::headerOf(withHeader(validHeader, 16)));
    const auto valid = withHeader(validHeader, 16);
    EXPECT_EQ(EncryptedEnvelope::headerOf(
                  std::span(valid).first(*EncryptedEnvelope::headSize(valid)), valid.size())
                  .id,
              EncryptedEnvelope::headerOf(valid).id);
}

}  // namespace
}  // namespace quintarrow
