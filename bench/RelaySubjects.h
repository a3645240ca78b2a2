// The three relays the relay benchmarks set side by side, started fresh for each round: the
// floor (quintarrow_floor_relay, a forwarder that does nothing else), `quintarrow relay` with the
// memory store, and with Redis (one redis-server, two relays).
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/RelayProcess.h"

namespace quintarrow::bench {

using test::RelayProcess;

inline constexpr const char* token = "bench-token";

/// Seconds on the monotonic clock, which every process of the machine shares.
inline double now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
}

/// The relays of one subject, and the port devices join through, spread over them in turn.
struct Subject {
    std::vector<std::unique_ptr<RelayProcess>> relays;
    std::vector<std::uint16_t> ports;
    std::unique_ptr<RelayProcess> redis;
    std::string redisSocket;
};

/// `quintarrow relay` on a free loopback port with the tokens of `folder`/tokens, allowing as
/// many connections as a benchmark opens from one address.
inline std::unique_ptr<RelayProcess> relayProcess(const std::filesystem::path& folder,
                                                  const std::string& store) {
    std::vector<std::string> arguments = {"relay",
                                          "--listen",
                                          "127.0.0.1:0",
                                          "--token-file",
                                          (folder / "tokens").string(),
                                          "--max-connections",
                                          "100000",
                                          "--max-connections-per-address",
                                          "100000"};
    if (!store.empty()) arguments.insert(arguments.end(), {"--store", store});
    return std::make_unique<RelayProcess>(QUINTARROW_PROGRAM,
                                          RelayProcess::Options{arguments, {}, 0});
}

inline Subject floorSubject() {
    Subject subject;
    subject.relays.push_back(
        std::make_unique<RelayProcess>(QUINTARROW_FLOOR_PROGRAM, RelayProcess::Options{{}, {}, 0}));
    subject.ports.push_back(subject.relays[0]->waitForPort());
    return subject;
}

inline Subject memorySubject(const std::filesystem::path& folder) {
    Subject subject;
    subject.relays.push_back(relayProcess(folder, ""));
    subject.ports.push_back(subject.relays[0]->waitForPort());
    return subject;
}

inline Subject redisSubject(const std::filesystem::path& folder) {
    Subject subject;
    subject.redisSocket = (folder / "redis.sock").string();
    std::filesystem::remove(subject.redisSocket);
    subject.redis = std::make_unique<RelayProcess>(
        "/usr/bin/redis-server",
        RelayProcess::Options{
            {"--port", "0", "--unixsocket", subject.redisSocket, "--dir", folder.string(),
             "--appendonly", "no", "--save", "", "--logfile", ""},
            {},
            0});
    subject.redis->readUntil("ready to accept connections");
    for (int i = 0; i < 2; ++i) {
        subject.relays.push_back(relayProcess(folder, "unix:" + subject.redisSocket));
        subject.ports.push_back(subject.relays.back()->waitForPort());
    }
    return subject;
}

inline double cpuSeconds(const RelayProcess& process) {
    return double(process.cpuTicks()) / double(sysconf(_SC_CLK_TCK));
}

/// CPU time of the subject's relays together (not redis-server's).
inline double relayCpuSeconds(const Subject& subject) {
    double total = 0;
    for (const auto& relay : subject.relays) total += cpuSeconds(*relay);
    return total;
}

/// The value below which `fraction` of the values lie (0.5: the median); 0 for none.
inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(double(values.size()) * fraction))];
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

}  // namespace quintarrow::bench
