// A device that comes back to a room holding 100 MiB it has already had: the bytes it downloads
// when it resumes after its last position, against the bytes it downloads when it does not (the
// whole room, as a device that does not keep track of positions gets it), on `quintarrow relay`
// with the memory store and with Redis. Goal: under 1 MiB when resuming.
//
//   quintarrow_resume_bench [MEBIBYTES]
//
// Needs the quintarrow program (built beside it) and redis-server.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/RawRelayConnection.h"
#include "support/RelayProcess.h"
#include "support/RelayWire.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using test::RawRelayConnection;
using test::RelayProcess;

constexpr const char* token = "bench-token";
const std::string room(64, 'f');

std::unique_ptr<RelayProcess> startRelay(const std::filesystem::path& folder,
                                         const std::string& store) {
    std::vector<std::string> arguments = {"relay", "--listen", "127.0.0.1:0", "--token-file",
                                          (folder / "tokens").string()};
    if (!store.empty()) arguments.insert(arguments.end(), {"--store", store});
    return std::make_unique<RelayProcess>(QUINTARROW_PROGRAM,
                                          RelayProcess::Options{arguments, {}, 0});
}

std::unique_ptr<RawRelayConnection> join(std::uint16_t port, const std::string& device,
                                         const std::string& extra) {
    auto connection = test::joinRoom(port, token, room, device, 50, extra);
    if (!connection) throw std::runtime_error("cannot join the relay");
    return connection;
}

/// Bytes of the messages that `reader` gets until an envelope equal to `last` has come.
std::uint64_t downloadUntil(RawRelayConnection& reader, const std::string& last) {
    std::uint64_t bytes = 0;
    while (auto frame = reader.readFrame()) {
        bytes += frame->payload.size();
        if (frame->opcode == 2 && frame->payload == last) return bytes;
    }
    throw std::runtime_error("the reader did not get the last envelope");
}

struct Figures {
    std::uint64_t resumed = 0;
    std::uint64_t replayed = 0;
};

/// Fills the room, lets a reader have all of it, then brings the reader back twice, resuming
/// and not, each time with one new small envelope to wait for.
Figures measure(std::uint16_t port, std::size_t mebibytes) {
    auto sender = join(port, "sender", "");
    std::string last;
    for (std::size_t i = 0; i < mebibytes; ++i) {
        last = test::envelopeBytes(1024 * 1024 - 200);
        sender->sendBinary(last);
        if (!test::readUntilText(*sender, R"({"type":"ack")")) throw std::runtime_error("no ack");
    }
    auto first = join(port, "reader", test::resumingAfter(""));
    const auto all = test::readPlacedEnvelopes(*first, mebibytes);
    if (all.size() != mebibytes) throw std::runtime_error("the reader did not get the room");
    first.reset();

    Figures figures;
    for (bool resume : {true, false}) {
        auto reader = join(port, "reader", resume ? test::resumingAfter(all.back().position) : "");
        const auto fresh = test::envelopeBytes(1000);
        sender->sendBinary(fresh);
        (resume ? figures.resumed : figures.replayed) = downloadUntil(*reader, fresh);
    }
    return figures;
}

void print(const char* store, const Figures& figures) {
    const double mib = 1024.0 * 1024.0;
    std::printf("%-7s resumed %8llu bytes   whole room %8.1f MiB   ratio %.6f   goal < 1 MiB: %s\n",
                store, static_cast<unsigned long long>(figures.resumed),
                double(figures.replayed) / mib, double(figures.resumed) / double(figures.replayed),
                figures.resumed < 1024 * 1024 ? "met" : "NOT met");
}

}  // namespace
}  // namespace quintarrow

int main(int argc, char** argv) {
    using namespace quintarrow;
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    test::TemporaryFolder folder;
    std::ofstream(folder.path() / "tokens") << token << "\n";
    std::printf("a device coming back to a room of %zu MiB it has had\n", mebibytes);

    auto memoryRelay = startRelay(folder.path(), "");
    print("memory", measure(memoryRelay->waitForPort(), mebibytes));
    memoryRelay.reset();

    const auto socket = (folder.path() / "redis.sock").string();
    RelayProcess redis("/usr/bin/redis-server",
                       {{"--port", "0", "--unixsocket", socket, "--dir", folder.path().string(),
                         "--appendonly", "no", "--save", "", "--logfile", ""},
                        {},
                        0});
    redis.readUntil("ready to accept connections");
    auto redisRelay = startRelay(folder.path(), "unix:" + socket);
    print("redis", measure(redisRelay->waitForPort(), mebibytes));
    return 0;
}
