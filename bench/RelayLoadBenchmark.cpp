// Many devices on `quintarrow relay` processes, in memory and on Redis side by side: devices
// spread over rooms, one publisher per room sending small envelopes at once. Prints deliveries
// per second, publish-to-delivery latency (median, 99th percentile) and relay memory per idle
// connection, and each Redis figure as a ratio to the in-memory one of the same run.
//
//   quintarrow_relay_load_bench [DEVICES [ROOMS [ENVELOPES_PER_PUBLISHER]]]
//
// Needs the quintarrow program (built beside it) and redis-server on PATH.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "protocol/EncryptedEnvelope.h"
#include "support/RawRelayConnection.h"
#include "support/RelayProcess.h"
#include "support/RelayWire.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using test::RawRelayConnection;
using test::RelayProcess;

// Written to the tokens file in main and presented by each device at its upgrade, so both sides
// must use this one value.
constexpr const char* token = "bench-token";

// Send and arrival times are both taken from this clock in this one process, so their difference
// is a true duration that changes to the wall clock do not affect.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// A small envelope whose lamport field carries the time it was sent.
std::string timedEnvelope(const std::string& sender) {
    EncryptedEnvelope envelope;
    envelope.id = "00000000-0000-4000-8000-000000000000";
    envelope.sender = sender;
    envelope.lamport = monotonicNanoseconds();
    envelope.ciphertext.assign(256, 0x5a);
    auto binary = envelope.binary();
    return {binary.begin(), binary.end()};
}

// Finds the field in the envelope's readable header. The searched text is 10 characters long, so
// adding 10 lands on the first digit, and atoll stops at the first character that is not one: from
// "lamport":123, it reads 123. Without the field the result is 0.
std::int64_t sentAt(const std::string& envelope) {
    auto at = envelope.find("\"lamport\":");
    return at == std::string::npos ? 0 : std::atoll(envelope.c_str() + at + 10);
}

/// Reads whole frames from many connections without blocking on any one.
struct FrameReader {
    // Bytes received but not yet parsed. A frame may be split over several reads, so the rest must
    // survive between calls, and each connection needs its own reader.
    std::string buffer;

    /// Appends what is there; calls `onBinary` for each complete binary frame.
    template <class OnBinary>
    bool pump(int fd, OnBinary onBinary) {
        char chunk[65536];
        // Zero means the peer closed, and pump returns false. A negative size, as when nothing is
        // there yet, adds no bytes and still returns true.
        auto size = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (size == 0) return false;
        if (size > 0) buffer.append(chunk, std::size_t(size));
        for (;;) {
            if (buffer.size() < 2) break;
            // The low four bits are the opcode: a first byte of 0x82 gives 2, a binary frame.
            auto opcode = buffer[0] & 0x0f;
            std::uint64_t length = std::uint8_t(buffer[1]) & 0x7f;
            std::size_t header = 2;
            // Lengths up to 125 stand in the second byte itself; 126 and 127 announce 2 or 8 more
            // bytes, highest first. For 0x82 0x7e 0x01 0x90 the length becomes 0x0190 = 400 and
            // the header 4, so the frame takes 404 bytes.
            if (length == 126 || length == 127) {
                std::size_t extra = length == 126 ? 2 : 8;
                if (buffer.size() < 2 + extra) break;
                length = 0;
                for (std::size_t i = 0; i < extra; ++i)
                    length = (length << 8) | std::uint8_t(buffer[2 + i]);
                header += extra;
            }
            // An incomplete frame stays in the buffer, and the next pump parses it again from its
            // first byte.
            if (buffer.size() < header + length) break;
            // Text and control frames are not passed on, but are removed below all the same, so
            // that the next frame starts at the front of the buffer.
            if (opcode == 2) onBinary(buffer.substr(header, length));
            buffer.erase(0, header + length);
        }
        return true;
    }
};

struct Figures {
    double deliveriesPerSecond = 0;
    double medianMilliseconds = 0;
    double p99Milliseconds = 0;
    double kibibytesPerConnection = 0;
};

// Summed over the relays, so the Redis figure counts both processes.
std::size_t residentKibibytes(const std::vector<std::unique_ptr<RelayProcess>>& relays) {
    std::size_t total = 0;
    for (const auto& relay : relays) total += relay->statusKilobytes("VmRSS");
    return total;
}

Figures measure(const std::vector<std::uint16_t>& ports,
                const std::vector<std::unique_ptr<RelayProcess>>& relays, int devices, int rooms,
                int envelopes) {
    // Taken before any device joins, so that the relays' own footprint can be subtracted from the
    // idle figure.
    auto before = residentKibibytes(relays);
    std::vector<std::unique_ptr<RawRelayConnection>> connections;
    for (int i = 0; i < devices; ++i) {
        auto connection =
            std::make_unique<RawRelayConnection>(ports[std::size_t(i) % ports.size()]);
        // 101 is HTTP's Switching Protocols, the answer that accepts a WebSocket upgrade.
        if (connection->upgrade(token) != 101) throw std::runtime_error("upgrade refused");
        // 64 hex digits and the terminating zero. With 100 rooms, device 105 gets room 5, written
        // as 63 zeros and a 5. Devices 0 to rooms - 1 thus land in a room each, which the sending
        // loop relies on.
        char room[65];
        std::snprintf(room, sizeof room, "%064x", i % rooms);
        connection->sendText(test::helloText(room, "device-" + std::to_string(i)));
        // Waiting for the first frame makes sure the relay has answered this device's hello before
        // the next one connects.
        if (!connection->readFrame()) throw std::runtime_error("no welcome");
        connections.push_back(std::move(connection));
    }
    // Let presence settle before the idle figure and the load.
    std::vector<FrameReader> readers(connections.size());
    // Reads whatever arrives for a fixed time. Partial frames stay in readers, so the measuring
    // loop below must go on with the same readers or it would start in the middle of a frame.
    auto drainFor = [&](int milliseconds, auto onBinary) {
        std::vector<pollfd> ready;
        for (const auto& connection : connections) ready.push_back({connection->fd(), POLLIN, 0});
        auto end = monotonicNanoseconds() + std::int64_t(milliseconds) * 1'000'000;
        while (monotonicNanoseconds() < end) {
            // The 50 ms limit lets the loop check its end time even when nothing arrives.
            if (::poll(ready.data(), ready.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < ready.size(); ++i) {
                if (ready[i].revents & POLLIN) readers[i].pump(ready[i].fd, onBinary);
            }
        }
    };
    drainFor(1000, [](const std::string&) {});
    Figures figures;
    figures.kibibytesPerConnection = double(residentKibibytes(relays) - before) / devices;

    std::vector<double> latencies;
    // Each envelope goes to everyone in the room but its sender. With 400 devices, 100 rooms and
    // 20 envelopes that is 100 * 20 * (4 - 1) = 6000 deliveries.
    auto expected = std::size_t(rooms) * std::size_t(envelopes) * std::size_t(devices / rooms - 1);
    latencies.reserve(expected);
    auto start = monotonicNanoseconds();
    // Envelope n goes out in all rooms before envelope n + 1 in any. Reading starts after the last
    // send, so a latency includes the time a delivery waits for this loop.
    for (int n = 0; n < envelopes; ++n) {
        for (int r = 0; r < rooms; ++r) {
            // Connection r is in room r, so each room has exactly one publisher.
            connections[std::size_t(r)]->sendBinary(timedEnvelope("device-" + std::to_string(r)));
        }
    }
    // Moves with each delivery and ends the measured span, so time spent waiting for deliveries
    // that never come does not lower the rate.
    std::int64_t last = start;
    std::vector<pollfd> ready;
    for (const auto& connection : connections) ready.push_back({connection->fd(), POLLIN, 0});
    // 60 seconds in nanoseconds, so a lost delivery cannot keep the loop going forever.
    auto giveUp = start + 60'000'000'000;
    while (latencies.size() < expected && monotonicNanoseconds() < giveUp) {
        if (::poll(ready.data(), ready.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < ready.size(); ++i) {
            if ((ready[i].revents & POLLIN) == 0) continue;
            readers[i].pump(ready[i].fd, [&](const std::string& envelope) {
                last = monotonicNanoseconds();
                latencies.push_back(double(last - sentAt(envelope)) / 1e6);
            });
        }
    }
    // A shortfall is only reported; the figures are then worked out from the deliveries that did
    // arrive.
    if (latencies.size() < expected) {
        std::fprintf(stderr, "only %zu of %zu deliveries arrived\n", latencies.size(), expected);
    }
    // The median and the percentile are picked by position, so the values must be in order. Of
    // 6000 latencies they are those at index 3000 and 5940.
    std::sort(latencies.begin(), latencies.end());
    figures.deliveriesPerSecond = double(latencies.size()) / (double(last - start) / 1e9);
    if (!latencies.empty()) {
        figures.medianMilliseconds = latencies[latencies.size() / 2];
        figures.p99Milliseconds = latencies[latencies.size() * 99 / 100];
    }
    return figures;
}

std::unique_ptr<RelayProcess> startRelay(const std::filesystem::path& folder,
                                         const std::string& store) {
    // Port 0 lets the system pick a free one, which waitForPort then reports. Both limits are
    // raised because all devices connect from the same address.
    std::vector<std::string> arguments = {"relay",
                                          "--listen",
                                          "127.0.0.1:0",
                                          "--token-file",
                                          (folder / "tokens").string(),
                                          "--max-connections-per-address",
                                          "100000",
                                          "--max-connections",
                                          "100000"};
    if (!store.empty()) {
        arguments.push_back("--store");
        arguments.push_back(store);
    }
    return std::make_unique<RelayProcess>(QUINTARROW_PROGRAM,
                                          RelayProcess::Options{arguments, {}, 0});
}

}  // namespace
}  // namespace quintarrow

int main(int argc, char** argv) {
    using namespace quintarrow;
    int devices = argc > 1 ? std::atoi(argv[1]) : 400;
    int rooms = argc > 2 ? std::atoi(argv[2]) : 100;
    int envelopes = argc > 3 ? std::atoi(argv[3]) : 20;
    // Each room needs a publisher and at least one receiver. This also keeps zero away from the
    // divisions in measure, and since atoi gives 0 for text that is not a number, such arguments
    // end here too.
    if (devices < 2 * rooms || rooms < 1 || envelopes < 1) {
        std::fprintf(stderr, "need at least two devices a room\n");
        return 2;
    }
    try {
        // Declared before the relays and redis-server, so it is destroyed after them and their
        // files stay in place while they run.
        test::TemporaryFolder folder;
        // The temporary stream closes at the end of the statement, so the token is on disk before
        // a relay starts.
        std::ofstream(folder.path() / "tokens") << token << "\n";

        std::vector<std::unique_ptr<test::RelayProcess>> memoryRelays;
        memoryRelays.push_back(startRelay(folder.path(), ""));
        auto memory =
            measure({memoryRelays[0]->waitForPort()}, memoryRelays, devices, rooms, envelopes);
        // Stops the in-memory relay, so that it takes no CPU time or memory from the Redis run.
        memoryRelays.clear();

        auto socket = (folder.path() / "redis.sock").string();
        // Port 0 turns off Redis's TCP listener, leaving the Unix socket in the temporary folder
        // as the way in.
        test::RelayProcess redis(
            "/usr/bin/redis-server",
            {{"--port", "0", "--unixsocket", socket, "--dir", folder.path().string(),
              "--appendonly", "yes", "--save", "", "--logfile", ""},
             {},
             0});
        // The relays are started only once Redis accepts connections, since they are given its
        // socket at start.
        redis.readUntil("ready to accept connections");
        std::vector<std::unique_ptr<test::RelayProcess>> redisRelays;
        redisRelays.push_back(startRelay(folder.path(), "unix:" + socket));
        redisRelays.push_back(startRelay(folder.path(), "unix:" + socket));
        std::vector<std::uint16_t> ports;
        for (const auto& relay : redisRelays) ports.push_back(relay->waitForPort());
        auto shared = measure(ports, redisRelays, devices, rooms, envelopes);

        std::printf("%d devices in %d rooms, %d envelopes of 256 bytes per room\n", devices, rooms,
                    envelopes);
        std::printf("%-28s %14s %14s %10s\n", "", "memory (1)", "redis (2)", "ratio");
        // The ratio is Redis over memory: 200 in memory and 100 on Redis print 0.50. Above 1 is
        // better for deliveries per second, but worse for latency and memory.
        auto row = [](const char* name, double a, double b) {
            std::printf("%-28s %14.2f %14.2f %10.2f\n", name, a, b, b / a);
        };
        row("deliveries per second", memory.deliveriesPerSecond, shared.deliveriesPerSecond);
        row("latency median (ms)", memory.medianMilliseconds, shared.medianMilliseconds);
        row("latency p99 (ms)", memory.p99Milliseconds, shared.p99Milliseconds);
        row("RSS per idle connection (KiB)", memory.kibibytesPerConnection,
            shared.kibibytesPerConnection);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay load benchmark: %s\n", error.what());
        return 1;
    }
    return 0;
}
