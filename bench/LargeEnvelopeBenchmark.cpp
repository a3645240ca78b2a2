// One large envelope to three receivers, through `quintarrow relay` with the memory store, with
// Redis (one redis-server, two relays, the receivers spread over both), and through the floor: a
// forwarder that does nothing else (quintarrow_floor_relay). Fresh processes every round, the
// three in turn, several rounds. Prints, as medians over the rounds and as ratios to the floor
// of the same rounds: the latency from the first byte sent to the last receiver's last byte, the
// relays' CPU time, and their peak RSS against the envelope's size. The receivers read an
// envelope into one allocation whatever frames it comes in, as the devices' client does.
//
//   quintarrow_large_envelope_bench [ROUNDS [MEBIBYTES]]
//
// Needs the quintarrow program and the floor relay (built beside it) and redis-server. The other
// relay figures are quintarrow_relay_floor_bench's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RelaySubjects.h"
#include "support/RawRelayConnection.h"
#include "support/RelayProcess.h"
#include "support/RelayWire.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using bench::Subject;
using test::RawRelayConnection;
using test::RelayProcess;

const std::string room(64, 'b');

struct Round {
    double latency = 0;
    double cpu = 0;
    /// The largest peak RSS of one relay process, in bytes.
    double peak = 0;
    /// CPU time of redis-server, when there is one.
    double storeCpu = 0;
};

Round measure(Subject subject, const std::string& envelope) {
    auto sender = test::joinRoom(subject.ports[0], bench::token, room, "sender", 50);
    std::vector<std::unique_ptr<RawRelayConnection>> receivers;
    for (int i = 0; i < 3; ++i) {
        const auto port = subject.ports[std::size_t(i) % subject.ports.size()];
        receivers.push_back(
            test::joinRoom(port, bench::token, room, "receiver-" + std::to_string(i), 50));
    }
    if (!sender || std::any_of(receivers.begin(), receivers.end(), [](auto& r) { return !r; })) {
        throw std::runtime_error("a device could not join");
    }
    // Presence settles before the envelope: what is measured is the envelope alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto cpu = [&] { return bench::relayCpuSeconds(subject); };
    const double cpuBefore = cpu();
    const double storeBefore = subject.redis ? bench::cpuSeconds(*subject.redis) : 0;
    std::vector<double> arrived(receivers.size(), 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        readers.emplace_back([&, i] {
            while (auto frame =
                       receivers[i]->readFrame(std::chrono::seconds(60), envelope.size())) {
                if (frame->opcode == 2 && frame->payload.size() == envelope.size()) {
                    arrived[i] = bench::now();
                    return;
                }
            }
        });
    }
    const double start = bench::now();
    sender->sendBinary(envelope);
    for (auto& reader : readers) reader.join();
    if (std::find(arrived.begin(), arrived.end(), 0.0) != arrived.end()) {
        throw std::runtime_error("a receiver did not get the envelope");
    }
    Round round;
    round.latency = *std::max_element(arrived.begin(), arrived.end()) - start;
    // The relay may still be acknowledging or storing; a moment for that to count too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    round.cpu = cpu() - cpuBefore;
    round.storeCpu = subject.redis ? bench::cpuSeconds(*subject.redis) - storeBefore : 0;
    for (const auto& relay : subject.relays) {
        round.peak = std::max(round.peak, double(relay->statusKilobytes("VmHWM")) * 1024.0);
    }
    return round;
}

}  // namespace
}  // namespace quintarrow

int main(int argc, char** argv) {
    using namespace quintarrow;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::size_t mebibytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
    test::TemporaryFolder folder;
    std::ofstream(folder.path() / "tokens") << bench::token << "\n";
    const std::string envelope = test::envelopeBytes(mebibytes * 1024 * 1024 - 200);

    const char* names[] = {"floor", "memory", "redis"};
    std::vector<Round> results[3];
    for (int round = 0; round < rounds; ++round) {
        results[0].push_back(measure(bench::floorSubject(), envelope));
        results[1].push_back(measure(bench::memorySubject(folder.path()), envelope));
        results[2].push_back(measure(bench::redisSubject(folder.path()), envelope));
    }
    auto figure = [&](int subject, double Round::*field) {
        std::vector<double> values;
        for (const auto& round : results[subject]) values.push_back(round.*field);
        return bench::median(values);
    };
    std::printf("one %zu MiB envelope to 3 receivers, median of %d rounds\n", mebibytes, rounds);
    std::printf("%-7s %12s %10s %14s %10s %12s %14s\n", "", "latency (s)", "/ floor",
                "relay CPU (s)", "/ floor", "peak RSS/env", "redis CPU (s)");
    for (int subject = 0; subject < 3; ++subject) {
        const double latency = figure(subject, &Round::latency);
        const double cpu = figure(subject, &Round::cpu);
        std::printf("%-7s %12.3f %10.2f %14.3f %10.2f %12.2f %14.3f\n", names[subject], latency,
                    latency / figure(0, &Round::latency), cpu, cpu / figure(0, &Round::cpu),
                    figure(subject, &Round::peak) / double(envelope.size()),
                    figure(subject, &Round::storeCpu));
    }
    std::printf("redis / memory: latency %.2f (goal 1.3), relay CPU %.2f (goal 2)\n",
                figure(2, &Round::latency) / figure(1, &Round::latency),
                figure(2, &Round::cpu) / figure(1, &Round::cpu));
    return 0;
}
