// Figures for the work done once per share: encoding a 32 MiB file, encrypting it, and deriving
// the pairing keys. Run the release build: build/release/bench/quintarrow_core_bench
#include <benchmark/benchmark.h>

#include <boost/uuid/random_generator.hpp>
#include <random>

#include "protocol/Base64Url.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/SealedEnvelope.h"
#include "protocol/StreamEncryption.h"

namespace {

using namespace quintarrow;

// Raw size before encoding. Base64 turns 3 bytes into 4 characters, so the text is about 42.7 MiB,
// but the throughput figures count the raw bytes, which keeps the 32 MiB benchmarks comparable.
constexpr std::size_t kFileBytes = 32 * 1024 * 1024;

// The data is built on the first call and kept for the rest of the process, so the benchmarks
// share one input without generating it again.
const std::vector<std::uint8_t>& fileBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> data(kFileBytes);
        // The fixed seed gives the same bytes on each run, so figures from different runs rest on
        // the same input.
        std::mt19937_64 random(1);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        return data;
    }();
    return bytes;
}

ClipboardPayload payloadOf(PortableClipboardEntry file) {
    ClipboardPayload payload;
    payload.files = std::vector{std::move(file)};
    return payload;
}

void Base64UrlTable32MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(base64url(fileBytes()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void Base64UrlSodium32MiB(benchmark::State& state) {
    // Encodes the same bytes as the table benchmark, so the two figures can be compared directly.
    for (auto _ : state) benchmark::DoNotOptimize(detail::base64urlWithSodium(fileBytes()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void EncryptFilePayload32MiB(benchmark::State& state) {
    // The base64url text is made here, outside the loop, so the figure leaves the encoding out.
    const ClipboardPayload payload = payloadOf(PortableClipboardEntry::file(
        "big.bin", base64url(fileBytes()), static_cast<std::int64_t>(kFileBytes)));
    const auto id = boost::uuids::random_generator()();
    QuintarrowCrypto::deriveRoomID("bench-code");  // the key is derived once per share, not here
    for (auto _ : state) {
        const EncryptedEnvelope envelope =
            QuintarrowCrypto::encrypt(payload, "bench-code", "bench", 1, 2, std::nullopt, id);
        // Building the message bytes from the envelope is part of the measured time.
        benchmark::DoNotOptimize(envelope.binary());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// What the share does per part: the file's text encoded and encrypted into a reused 1 MiB buffer.
void SealFilePayload32MiBInParts(benchmark::State& state) {
    // This entry is given the raw bytes, not their text, so unlike in EncryptFilePayload32MiB the
    // encoding falls inside the loop.
    const ClipboardPayload payload = payloadOf(PortableClipboardEntry::fileOfBytes(
        "big.bin", std::make_shared<const std::vector<std::uint8_t>>(fileBytes())));
    const auto id = boost::uuids::random_generator()();
    QuintarrowCrypto::deriveRoomID("bench-code");
    std::vector<std::uint8_t> part(1024 * 1024);
    for (auto _ : state) {
        // Each iteration needs a new seal, because the inner loop runs it to its end, where next
        // returns 0.
        const SealedEnvelope envelope =
            QuintarrowCrypto::beginSeal(payload, "bench-code", "bench", 1, 2, std::nullopt, id);
        while (envelope.sealing->next(part) > 0) benchmark::DoNotOptimize(part.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void WriteBase64url1MiB(benchmark::State& state) {
    // 768 KiB is 786,432 bytes, a multiple of 3, so it encodes to 786,432 / 3 * 4 = 1,048,576
    // characters, exactly 1 MiB with no partial group at the end.
    std::vector<char> out(base64urlLength(768 * 1024));
    const std::span in(fileBytes().data(), 768 * 1024);
    for (auto _ : state) {
        writeBase64url(out.data(), in);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void StreamEncrypt1MiB(benchmark::State& state) {
    const std::array<std::uint8_t, StreamEncryption::keySize> key{};
    const std::array<std::uint8_t, StreamEncryption::nonceSize> nonce{};
    // A copy, because fileBytes() is const and shared with the other benchmarks, while encrypt
    // works on this buffer.
    std::vector<std::uint8_t> part(fileBytes().begin(), fileBytes().begin() + 1024 * 1024);
    // One object serves the whole loop, so its setup is not timed.
    StreamEncryption encryption(key, nonce, {});
    for (auto _ : state) {
        encryption.encrypt(part);
        benchmark::DoNotOptimize(part.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}

void DerivePairingKeys(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        // A new code each round, so that the process's key cache never answers.
        benchmark::DoNotOptimize(QuintarrowCrypto::deriveRoomID("code-" + std::to_string(++round)));
    }
}

}  // namespace

BENCHMARK(Base64UrlTable32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64UrlSodium32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(EncryptFilePayload32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(SealFilePayload32MiBInParts)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteBase64url1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(StreamEncrypt1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(DerivePairingKeys)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
