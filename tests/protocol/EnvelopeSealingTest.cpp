/*
 * Checks encryption done in pieces against libsodium's encryption of the same data in one call.
 * The first test drives the stream cipher directly with chosen step sizes. The second seals a
 * payload with large files, collects the message in parts of several sizes, then parses and
 * decrypts it to recover the wire form. Keys for that check are derived again from the pairing
 * code, and the associated data is rebuilt from the parsed envelope, so an error in the header
 * shows as a failed decryption.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/uuid/random_generator.hpp>
#include <numeric>
#include <random>

#include "protocol/QuintarrowCrypto.h"
#include "protocol/StreamEncryption.h"

namespace quintarrow {
namespace {

// The same seed gives the same bytes on every run, since std::mt19937 has a fixed output sequence.
// Only the low eight bits of each number are kept.
std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 generator(seed);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

// libsodium's one-shot detached encryption: ciphertext followed by the tag.
std::vector<std::uint8_t> oneShot(const std::vector<std::uint8_t>& message,
                                  const std::vector<std::uint8_t>& associatedData,
                                  const std::array<std::uint8_t, 32>& key,
                                  const std::array<std::uint8_t, 24>& nonce) {
    // One buffer holds both outputs: the tag is written at offset message.size(), directly behind
    // the ciphertext.
    std::vector<std::uint8_t> out(message.size() + StreamEncryption::tagSize);
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out.data(), out.data() + message.size(), nullptr, message.data(), message.size(),
        associatedData.data(), associatedData.size(), nullptr, nonce.data(), key.data());
    return out;
}

TEST(StreamEncryption, StepsOfAnySizeMakeTheOneShotCiphertextAndTag) {
    // The steps fall on, before and across ChaCha20's 64-byte blocks, and the associated data on
    // and off Poly1305's 16-byte ones. For example, 1, 2 and 61 end exactly at byte 64, the empty
    // step must change nothing, and 65 then ends at 129, one byte into a block.
    const struct {
        std::size_t associatedData;
        std::vector<std::size_t> steps;
    } cases[] = {
        {0, {}},
        {5, {1}},
        {16, {63}},
        {17, {64}},
        {100, {64, 1}},
        {33, {1, 2, 61, 0, 65, 127, 17}},
        {77, {256 * 1024, 256 * 1024 + 3, 99'999}},
        {48, {64, 4095, 1'000'000}},
    };
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 24> nonce{};
    randombytes_buf(key.data(), key.size());
    randombytes_buf(nonce.data(), nonce.size());
    unsigned seed = 1;
    for (const auto& testCase : cases) {
        const std::size_t size =
            std::accumulate(testCase.steps.begin(), testCase.steps.end(), std::size_t{0});
        const auto message = randomBytes(size, seed++);
        const auto associatedData = randomBytes(testCase.associatedData, seed++);

        // Encryption overwrites its input, so it works on a copy and leaves the message intact for
        // the one-shot call.
        std::vector<std::uint8_t> streamed = message;
        StreamEncryption encryption(key, nonce, associatedData);
        std::size_t at = 0;
        for (std::size_t step : testCase.steps) {
            encryption.encrypt({streamed.data() + at, step});
            at += step;
        }
        // The tag covers the whole stream, so it is taken after the last step and appended to
        // match the one-shot layout.
        const auto tag = encryption.finish();
        streamed.insert(streamed.end(), tag.begin(), tag.end());
        EXPECT_EQ(streamed, oneShot(message, associatedData, key, nonce))
            << testCase.associatedData << " bytes of associated data, " << size << " of message";
    }
}

const std::string kCode = "481-226-907";

// Files whose sizes leave each remainder of 3, around and across the sealing's steps, between
// texts that are written up front.
ClipboardPayload payloadWithFiles() {
    // The remainders of 3 are 0, 1, 2, 0, 2, 1 and 2. The size 196'607 is one byte less than 3 *
    // 65'536.
    std::vector<PortableClipboardEntry> files;
    unsigned seed = 10;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                             std::size_t{196'607}, std::size_t{600'001}, std::size_t{2'000'000}}) {
        files.push_back(PortableClipboardEntry::fileOfBytes(
            "file " + std::to_string(size),
            std::make_shared<const std::vector<std::uint8_t>>(randomBytes(size, seed++))));
    }
    ClipboardPayload payload{1, "text \xe2\x80\xa6", "<p>html</p>"};
    payload.files = std::move(files);
    payload.transfer = ClipboardTransfer{R"({"id":"t"})"};
    return payload;
}

// Decrypted by libsodium in one go, the sealed plaintext must be the payload's wire form exactly.
void expectSealedWireForm(const std::string& message, const ClipboardPayload& payload) {
    const EncryptedEnvelope envelope = EncryptedEnvelope::fromBinary(
        {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    const std::string associatedData = QuintarrowCrypto::associatedData(envelope);
    const auto key = QuintarrowCrypto::deriveKeys(kCode).payloadKey;
    // The subtraction needs a ciphertext at least as long as the tag, which fromBinary enforces by
    // refusing shorter ones.
    std::vector<std::uint8_t> plaintext(envelope.ciphertext.size() - StreamEncryption::tagSize);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next part size.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  plaintext.data(), nullptr, nullptr, envelope.ciphertext.data(),
                  envelope.ciphertext.size(),
                  reinterpret_cast<const std::uint8_t*>(associatedData.data()),
                  associatedData.size(), envelope.nonce.data(), key.data()),
              0);
    EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), payloadJson(payload));
}

TEST(EnvelopeSealing, PartsOfAnySizeMakeTheWireFormEncryptedAsInOneGo) {
    const ClipboardPayload payload = payloadWithFiles();
    // Each sealing gets a new random id, so messages differ between runs and only their decrypted
    // plaintext can be compared.
    expectSealedWireForm(QuintarrowCrypto::seal(payload, kCode, "device-1", 5, 1700000000000,
                                                std::nullopt, boost::uuids::random_generator()())
                             .message,
                         payload);

    // Parts that end inside a group of 4 characters, inside the header and inside the tag.
    for (std::size_t partBytes : {std::size_t{1}, std::size_t{7}, std::size_t{4097},
                                  std::size_t{1024 * 1024}, std::size_t{8 * 1024 * 1024}}) {
        SCOPED_TRACE(partBytes);
        const SealedEnvelope sealed =
            QuintarrowCrypto::beginSeal(payload, kCode, "device-1", 5, 1700000000000, std::nullopt,
                                        boost::uuids::random_generator()());
        ASSERT_TRUE(sealed.message.empty());
        // The reference points into what sealed holds, so sealed has to outlive the loop.
        EnvelopeSealing& sealing = *sealed.sealing;
        std::string message;
        std::vector<std::uint8_t> part(partBytes);
        // A result of 0 ends the loop. The last part may fill only the front of the buffer, so
        // just the first made bytes are appended.
        while (const std::size_t made = sealing.next(part)) {
            message.append(reinterpret_cast<const char*>(part.data()), made);
        }
        // The size announced by the sealing must equal the bytes really produced, and its own
        // running count must agree.
        EXPECT_EQ(message.size(), sealing.size());
        EXPECT_EQ(sealing.made(), sealing.size());
        expectSealedWireForm(message, payload);
    }
}

}  // namespace
}  // namespace quintarrow
