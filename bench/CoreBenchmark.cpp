// Figures for the work done once per share: encoding a 32 MiB file, encrypting it, and deriving
// the pairing keys. Run the release build: build/release/bench/quintarrow_core_bench
#include <benchmark/benchmark.h>

#include <boost/uuid/random_generator.hpp>
#include <random>

#include "core/Base64Url.h"
#include "core/QuintarrowCrypto.h"

namespace {

using namespace quintarrow;

constexpr std::size_t kFileBytes = 32 * 1024 * 1024;

const std::vector<std::uint8_t>& fileBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> data(kFileBytes);
        std::mt19937_64 random(1);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        return data;
    }();
    return bytes;
}

void Base64UrlTable32MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(base64url(fileBytes()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void Base64UrlSodium32MiB(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(detail::base64urlWithSodium(fileBytes()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void EncryptFilePayload32MiB(benchmark::State& state) {
    const ClipboardPayload payload{
        1,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        std::nullopt,
        std::vector{PortableClipboardEntry::file("big.bin", base64url(fileBytes()),
                                                 static_cast<std::int64_t>(kFileBytes))}};
    const auto id = boost::uuids::random_generator()();
    QuintarrowCrypto::deriveRoomID("bench-code");  // the key is derived once per share, not here
    for (auto _ : state) {
        const EncryptedEnvelope envelope =
            QuintarrowCrypto::encrypt(payload, "bench-code", "bench", 1, 2, std::nullopt, id);
        benchmark::DoNotOptimize(envelope.binary());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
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
BENCHMARK(DerivePairingKeys)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
