/*
 * Compares sealing done in steps with libsodium's encryption in one go. First the cipher alone is
 * fed messages cut at various places; then a whole envelope is sealed, parsed from its binary form
 * and decrypted by libsodium directly, so that a mistake shared by the project's own sealing and
 * decryption would still show. The last test runs the sealing on one thread while another reads
 * the same message, relying on the readiness count to tell which bytes are final.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/random_generator.hpp>
#include <numeric>
#include <random>
#include <thread>

#include "core/QuintarrowCrypto.h"
#include "core/ReadyBytes.h"
#include "core/StreamEncryption.h"

namespace quintarrow {
namespace {

// The same seed gives the same bytes on every run, so a failing size can be repeated.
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
    std::vector<std::uint8_t> out(message.size() + StreamEncryption::tagSize);
    // The tag goes right behind the ciphertext, into the extra room reserved above; this is the
    // layout the streamed result is compared with.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out.data(), out.data() + message.size(), nullptr, message.data(), message.size(),
        associatedData.data(), associatedData.size(), nullptr, nonce.data(), key.data());
    return out;
}

TEST(StreamEncryption, StepsMakeTheOneShotCiphertextAndTag) {
    // The cipher works in blocks of 64 bytes, so messages end just before, on and just after a
    // block's edge. They also include no step at all, which leaves only the tag, and an empty step
    // midway. Associated data is padded to 16 bytes for the tag: 0, 16 and 48 need no padding, the
    // other lengths do.
    const struct {
        std::size_t associatedData;
        std::vector<std::size_t> steps;  // every one but the last a multiple of 64
    } cases[] = {
        {0, {}},
        {5, {1}},
        {16, {63}},
        {17, {64}},
        {100, {64, 1}},
        {33, {128, 64, 0, 17}},
        {77, {256 * 1024, 256 * 1024, 99'999}},
        {48, {64, 4096, 1'000'000}},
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

        // Encryption overwrites its input, so it works on a copy and `message` stays plain for the
        // one-shot call.
        std::vector<std::uint8_t> streamed = message;
        StreamEncryption encryption(key, nonce, associatedData);
        std::size_t at = 0;
        for (std::size_t step : testCase.steps) {
            encryption.encrypt({streamed.data() + at, step});
            at += step;
        }
        const auto tag = encryption.finish();
        streamed.insert(streamed.end(), tag.begin(), tag.end());
        EXPECT_EQ(streamed, oneShot(message, associatedData, key, nonce))
            << testCase.associatedData << " bytes of associated data, " << size << " of message";
    }
}

// Sealing and decryption both derive their keys from this code, so the tests must use the same one
// throughout.
const std::string kCode = "481-226-907";

// Files whose sizes leave each remainder of 3, around and across the sealing's steps, between
// texts that are written up front.
ClipboardPayload payloadWithFiles() {
    std::vector<PortableClipboardEntry> files;
    unsigned seed = 10;
    // The remainders matter because base64 turns 3 bytes into 4 characters: 600'001 leaves 1,
    // while 196'607 and 2'000'000 leave 2. 196'607 is also one byte short of 196'608, which would
    // make exactly 262'144 characters.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                             std::size_t{196'607}, std::size_t{600'001}, std::size_t{2'000'000}}) {
        // Given as raw shared bytes, not as base64 text, so the encoding is left to whoever writes
        // the payload out.
        files.push_back(PortableClipboardEntry::fileOfBytes(
            "file " + std::to_string(size),
            std::make_shared<const std::vector<std::uint8_t>>(randomBytes(size, seed++))));
    }
    ClipboardPayload payload{1, "text \xe2\x80\xa6", "<p>html</p>"};
    payload.files = std::move(files);
    payload.transfer = ClipboardTransfer{R"({"id":"t"})"};
    return payload;
}

TEST(EnvelopeSealing, SealsTheWireFormOfThePayloadAsOneShotEncryptionWould) {
    const ClipboardPayload payload = payloadWithFiles();
    const auto id = boost::uuids::random_generator()();
    const SealedEnvelope sealed =
        QuintarrowCrypto::seal(payload, kCode, "device-1", 5, 1700000000000, std::nullopt, id);
    const EncryptedEnvelope envelope = EncryptedEnvelope::fromBinary(
        {reinterpret_cast<const std::uint8_t*>(sealed.message.data()), sealed.message.size()});

    // Decrypted by libsodium in one go, the plaintext is the payload's wire form exactly.
    const std::string associatedData = QuintarrowCrypto::associatedData(envelope);
    // The associated data is rebuilt from the parsed envelope. If it differed from what was sealed
    // by a single byte, the decryption below would fail.
    const auto key = QuintarrowCrypto::deriveKeys(kCode).payloadKey;
    std::vector<std::uint8_t> plaintext(envelope.ciphertext.size() - StreamEncryption::tagSize);
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  plaintext.data(), nullptr, nullptr, envelope.ciphertext.data(),
                  envelope.ciphertext.size(),
                  reinterpret_cast<const std::uint8_t*>(associatedData.data()),
                  associatedData.size(), envelope.nonce.data(), key.data()),
              0);
    // payloadJson builds the text in one piece, so this catches a file's base64 broken where two
    // steps meet.
    EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), payloadJson(payload));
    EXPECT_EQ(QuintarrowCrypto::decrypt(envelope, kCode), payload);
}

TEST(EnvelopeSealing, TellsAReaderOnAnotherThreadWhatIsReadyAndStopsWhenAbandoned) {
    boost::asio::thread_pool pool(1);
    const ClipboardPayload payload = payloadWithFiles();
    auto begin = [&] {
        return QuintarrowCrypto::beginSeal(payload, kCode, "device-1", 5, 1700000000000,
                                           std::nullopt, boost::uuids::random_generator()());
    };

    // Whatever is ready when it is read is what the finished message holds there.
    EnvelopeSealing sealing = begin();
    // Comes before finish() starts on the other thread, so that progress is reported from the
    // beginning.
    sealing.shareWhileSealing(pool.get_executor());
    const auto envelope = sealing.envelope();
    // The loop below takes its end from this size while the sealer is writing, so the message must
    // have its full length before sealing starts.
    const std::string& message = envelope->message;
    std::vector<std::string> seen;
    std::thread sealer([&sealing] { sealing.finish(); });
    for (std::size_t ready = 0; ready < message.size();) {
        const std::size_t now = envelope->readiness->ready();
        // Copies only the bytes reported as ready; those beyond may still be changing.
        if (now != ready) seen.push_back(message.substr(0, now));
        ready = now;
    }
    sealer.join();
    // More than one distinct count shows that the message was released in parts, not all at the
    // end.
    EXPECT_GT(seen.size(), 1u);
    // Compared after the join, when the message is final: a byte that changed after being reported
    // ready would show up here.
    for (const std::string& prefix : seen) ASSERT_TRUE(message.starts_with(prefix));
    EXPECT_EQ(QuintarrowCrypto::decrypt(
                  EncryptedEnvelope::fromBinary(
                      {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}),
                  kCode),
              payload);

    // Abandoned before it starts, the sealing makes nothing beyond the header ready.
    EnvelopeSealing abandoned = begin();
    abandoned.shareWhileSealing(pool.get_executor());
    const auto readiness = abandoned.envelope()->readiness;
    readiness->abandon();
    // finish() must still return normally after the reader has given up; the count staying below
    // the total shows that it stopped early.
    abandoned.finish();
    EXPECT_LT(readiness->ready(), readiness->total());
}

}  // namespace
}  // namespace quintarrow
