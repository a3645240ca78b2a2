// Two `quintarrow relay` processes on one real redis-server (Unix socket, append-only file on,
// in a temporary folder): rooms shared between them, nothing acknowledged lost when a relay is
// killed or Redis restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/EncryptedEnvelope.h"
#include "support/RawRelayConnection.h"
#include "support/RedisServer.h"
#include "support/RelayProcess.h"
#include "support/RelayWire.h"
#include "support/TcpProxy.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using namespace std::chrono_literals;
using test::RawRelayConnection;
using test::readUntilText;
using test::RelayProcess;

const std::string room(64, 'd');
constexpr const char* token = "redis-test-token";

class RelayOnRedis : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(m_folder.path() / "tokens") << token << "\n";
        startRedis();
        m_relays.push_back(startRelay());
        m_relays.push_back(startRelay());
    }

    std::string socketPath() const { return test::redisSocketPath(m_folder.path()); }

    void startRedis() { m_redis = test::startRedisServer(m_folder.path()); }

    struct Relay {
        std::unique_ptr<RelayProcess> process;
        std::uint16_t port = 0;
    };

    // The queue bound is smaller than the backlog a late joiner gets, never than the live
    // traffic: a relay that finds several envelopes at once in Redis queues them together, so
    // it holds three of the tests' envelopes (1,155 bytes each) but not four.
    Relay startRelay(std::vector<std::string> bounds = {"--queue-limit", "4K"},
                     std::string store = {}) {
        std::vector<std::string> arguments = {"relay",
                                              "--listen",
                                              "127.0.0.1:0",
                                              "--token-file",
                                              (m_folder.path() / "tokens").string(),
                                              "--store",
                                              store.empty() ? "unix:" + socketPath() : store};
        arguments.insert(arguments.end(), bounds.begin(), bounds.end());
        auto process = std::make_unique<RelayProcess>(
            QUINTARROW_PROGRAM,
            RelayProcess::Options{std::move(arguments), {"ASAN_OPTIONS=detect_leaks=0"}});
        auto port = process->waitForPort();
        EXPECT_NE(port, 0);
        return {std::move(process), port};
    }

    /// A device joined through this port; nothing of what follows the welcome is read.
    static std::unique_ptr<RawRelayConnection> join(std::uint16_t port, const std::string& device) {
        return test::joinRoom(port, token, room, device);
    }

    /// Joins, trying again for a while: a relay that lost Redis turns devices away until it is
    /// back.
    static std::unique_ptr<RawRelayConnection> joinEventually(std::uint16_t port,
                                                              const std::string& device) {
        return test::joinRoom(port, token, room, device, 100);
    }

    /// Publishes and waits for the ack.
    static std::string publish(RawRelayConnection& device, std::size_t size = 1000) {
        auto envelope = test::envelopeBytes(size);
        device.sendBinary(envelope);
        EXPECT_TRUE(readUntilText(device, R"({"type":"ack")"));
        return envelope;
    }

    /// What redis-cli prints for the command.
    std::string redisCli(const std::string& command) const {
        std::string output;
        if (FILE* pipe = popen(("redis-cli -s " + socketPath() + " " + command).c_str(), "r")) {
            char buffer[4096];
            while (auto size = std::fread(buffer, 1, sizeof buffer, pipe))
                output.append(buffer, size);
            pclose(pipe);
        }
        return output;
    }

    /// The next `count` envelopes the device receives; texts on the way go to `texts`.
    static std::vector<std::string> receive(RawRelayConnection& device, std::size_t count,
                                            std::string* texts = nullptr) {
        std::vector<std::string> envelopes;
        while (envelopes.size() < count) {
            auto frame = device.readFrame();
            if (!frame) break;
            if (frame->opcode == 2) envelopes.push_back(frame->payload);
            if (frame->opcode == 1 && texts != nullptr) *texts += frame->payload;
        }
        return envelopes;
    }

    test::TemporaryFolder m_folder;
    std::unique_ptr<RelayProcess> m_redis;
    std::vector<Relay> m_relays;
};

TEST_F(RelayOnRedis, DevicesOnEitherRelayShareTheRoom) {
    auto first = join(m_relays[0].port, "first");
    auto second = join(m_relays[1].port, "second");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(readUntilText(*first, R"({"type":"peer-joined","device":{"id":"second")"));

    std::vector<std::string> published;
    for (int i = 0; i < 3; ++i) published.push_back(publish(*first));
    EXPECT_EQ(receive(*second, 3), published);
    published.push_back(publish(*second));
    EXPECT_EQ(receive(*first, 1), std::vector{published[3]});

    // Late joiners on either relay get what the room keeps, in order, even when that is more
    // than the queue bound.
    for (const auto& relay : m_relays) {
        auto late = join(relay.port, "late");
        ASSERT_TRUE(late);
        EXPECT_EQ(receive(*late, 4), published);
    }
    second.reset();
    EXPECT_TRUE(readUntilText(*first, R"({"type":"peer-left","device":{"id":"second")"));
}

TEST_F(RelayOnRedis, KillingARelayLosesNothingAcknowledged) {
    // The watcher may get all five live envelopes at once; a late joiner gets six.
    m_relays.clear();
    for (int i = 0; i < 2; ++i) m_relays.push_back(startRelay({"--queue-limit", "6K"}));
    test::TcpProxy proxy({m_relays[0].port, m_relays[1].port});
    auto watcher = join(m_relays[1].port, "watcher");
    auto device = join(proxy.port(), "device");
    ASSERT_TRUE(watcher && device);
    std::vector<std::string> published;
    for (int i = 0; i < 5; ++i) published.push_back(publish(*device));

    m_relays[0].process->killHard();
    // The device finds its connection gone and comes back through the proxy, to the other relay.
    while (device->readFrame()) {
    }
    device = joinEventually(proxy.port(), "device");
    ASSERT_TRUE(device);
    published.push_back(publish(*device));
    std::string presence;
    EXPECT_EQ(receive(*watcher, 6, &presence), published);

    // The killed relay's device is announced gone once its relay is known dead.
    const std::string left = R"({"type":"peer-left","device":{"id":"device")";
    if (presence.find(left) == std::string::npos) {
        EXPECT_TRUE(readUntilText(*watcher, left));
    }

    auto late = join(m_relays[1].port, "late");
    ASSERT_TRUE(late);
    EXPECT_EQ(receive(*late, 6), published);
}

TEST_F(RelayOnRedis, RestartingRedisKeepsWhatWasAcknowledged) {
    auto device = join(m_relays[0].port, "device");
    ASSERT_TRUE(device);
    std::vector<std::string> published;
    for (int i = 0; i < 5; ++i) published.push_back(publish(*device, 64 * 1024));

    EXPECT_EQ(m_redis->stop(), 0);
    // The relay tells its devices that it lost its store, and turns new ones away meanwhile.
    EXPECT_TRUE(readUntilText(*device, R"({"type":"error")"));
    startRedis();

    for (const auto& relay : m_relays) {
        auto late = joinEventually(relay.port, "late");
        ASSERT_TRUE(late);
        EXPECT_EQ(receive(*late, 5), published);
    }
}

TEST_F(RelayOnRedis, PositionsMeanTheSameOnEveryRelayAndAfterARestart) {
    auto sender = join(m_relays[0].port, "sender");
    ASSERT_TRUE(sender);
    std::vector<std::string> published;
    for (int i = 0; i < 4; ++i) published.push_back(publish(*sender));
    auto resume = [&](std::size_t relay, const std::string& position) {
        return test::joinRoom(m_relays[relay].port, token, room, "reader", 100,
                              test::resumingAfter(position));
    };

    auto reader = resume(1, "");
    ASSERT_TRUE(reader);
    const auto all = test::readPlacedEnvelopes(*reader, 4);
    ASSERT_EQ(all.size(), 4u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].bytes, published[i]);
        EXPECT_FALSE(all[i].position.empty());
    }
    reader = resume(0, all[1].position);
    EXPECT_EQ(test::readPlacedEnvelopes(*reader, 4, 500ms),
              (std::vector<test::PlacedEnvelope>{all[2], all[3]}));

    m_relays[1].process->killHard();
    m_relays[1] = startRelay();
    reader = resume(1, all[3].position);
    EXPECT_TRUE(test::readPlacedEnvelopes(*reader, 4, 500ms).empty());
    published.push_back(publish(*sender));
    const auto live = test::readPlacedEnvelopes(*reader, 1);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].bytes, published.back());

    // What Redis never gave (junk, another store's, one from the future) brings the whole room.
    for (const std::string position : {"junk", "mabc-1", "99999999999999-0"}) {
        reader = resume(0, position);
        EXPECT_EQ(test::readPlacedEnvelopes(*reader, 5).size(), 5u) << position;
    }
}

TEST_F(RelayOnRedis, EntriesNoRelayToldOfAreNotSkipped) {
    auto sender = join(m_relays[0].port, "sender");
    auto reader = join(m_relays[1].port, "reader");
    ASSERT_TRUE(sender && reader);
    const auto addByHand = [&](const std::string& bytes) {
        redisCli("XADD quintarrow:room:" + room + ":envelopes '*' d " + bytes +
                 " s elsewhere x 99999999999999");
    };
    const auto first = publish(*sender);
    EXPECT_EQ(receive(*reader, 1), std::vector{first});
    // An older relay tells of an entry with a bare `e`.
    addByHand("told");
    redisCli("PUBLISH quintarrow:room:" + room + " e");
    EXPECT_EQ(receive(*reader, 1), std::vector<std::string>{"told"});
    // The next notice names an entry before it that the reader has not had.
    addByHand("untold");
    const auto last = publish(*sender);
    EXPECT_EQ(receive(*reader, 2), (std::vector<std::string>{"untold", last}));
}

/// An envelope whose every byte tells where it is, so that pieces out of order show.
std::string patternedEnvelope(std::size_t ciphertextBytes) {
    EncryptedEnvelope envelope;
    envelope.id = "patterned-" + std::to_string(ciphertextBytes);
    envelope.sender = "bulk";
    envelope.ciphertext.resize(ciphertextBytes);
    for (std::size_t i = 0; i < ciphertextBytes; ++i) {
        envelope.ciphertext[i] = static_cast<std::uint8_t>(i * 131 % 251);
    }
    const auto binary = envelope.binary();
    return {binary.begin(), binary.end()};
}

TEST_F(RelayOnRedis, LargeEnvelopesGoInPiecesThatGoWithTheirEntries) {
    // Queues that take a large envelope, and rooms that keep about two of them.
    m_relays.clear();
    for (int i = 0; i < 2; ++i) {
        m_relays.push_back(startRelay({"--queue-limit", "32M", "--room-limit", "7M"}));
    }
    auto sender = join(m_relays[0].port, "sender");
    auto near = join(m_relays[0].port, "near");
    auto far = join(m_relays[1].port, "far");
    ASSERT_TRUE(sender && near && far);
    constexpr std::size_t mebibyte = 1024 * 1024;
    std::vector<std::string> published;
    for (std::size_t size : {3 * mebibyte + 5, mebibyte / 2, 5 * mebibyte / 2, 3 * mebibyte}) {
        const std::string envelope = patternedEnvelope(size);
        sender->sendBinary(envelope);
        ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")")) << size;
        published.push_back(envelope);
    }
    // The same bytes to a device of the relay that stored them and to one of the other relay.
    EXPECT_TRUE(receive(*near, 4) == published);
    EXPECT_TRUE(receive(*far, 4) == published);

    // The first went out of the room's bound, its pieces with it; those kept expire.
    const std::string pattern = "'quintarrow:room:" + room + ":pieces:*'";
    const std::string keys = redisCli("--scan --pattern " + pattern);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), '\n'), 2) << keys;
    for (std::size_t at = 0, end; (end = keys.find('\n', at)) != std::string::npos; at = end + 1) {
        EXPECT_GT(std::stoll(redisCli("PTTL " + keys.substr(at, end - at))), 0);
    }
    auto late = join(m_relays[1].port, "late");
    ASSERT_TRUE(late);
    EXPECT_TRUE(receive(*late, 3) == std::vector(published.begin() + 1, published.end()));
}

TEST_F(RelayOnRedis, PiecesGoneBeforeTheyAreReadNeverMakeHalfAnEnvelope) {
    // The other relay writes an envelope out as its pieces come from Redis. One short of a
    // piece is not delivered at all; one whose piece is gone when its turn comes ends its
    // device's connection midway, so that it is never taken for whole.
    m_relays.clear();
    for (int i = 0; i < 2; ++i) m_relays.push_back(startRelay({"--queue-limit", "32M"}));
    auto sender = join(m_relays[0].port, "sender");
    ASSERT_TRUE(sender);
    constexpr std::size_t mebibyte = 1024 * 1024;
    for (std::size_t size : {3 * mebibyte + 5, std::size_t{1000}, 8 * mebibyte}) {
        sender->sendBinary(patternedEnvelope(size));
        ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")")) << size;
    }
    const std::string keys = redisCli("--scan --pattern 'quintarrow:room:" + room + ":pieces:*'");
    std::vector<std::string> pieceKeys;
    for (std::size_t at = 0, end; (end = keys.find('\n', at)) != std::string::npos; at = end + 1) {
        pieceKeys.push_back(keys.substr(at, end - at));
    }
    std::sort(pieceKeys.begin(), pieceKeys.end());
    ASSERT_EQ(pieceKeys.size(), 2u) << keys;
    redisCli("HDEL " + pieceKeys[0] + " 1");
    // As many pieces as the entry says, but not the one asked for.
    redisCli("HDEL " + pieceKeys[1] + " 7");
    redisCli("HSET " + pieceKeys[1] + " x y");

    auto late = join(m_relays[1].port, "late");
    ASSERT_TRUE(late);
    std::vector<RawRelayConnection::Frame> frames;
    while (auto frame = late->readFrame()) {
        if (frame->opcode != 1) frames.push_back(std::move(*frame));
        if (frame->opcode == 8) break;
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, 2);
    EXPECT_TRUE(frames[0].payload == patternedEnvelope(1000));
    EXPECT_EQ(frames[1].closeCode(), 1013);
    EXPECT_GE(frames[1].unfinished, mebibyte);
    EXPECT_LT(frames[1].unfinished, 8 * mebibyte);
}

TEST_F(RelayOnRedis, EnvelopesOfOneDeviceKeepTheirOrderWhateverTheirSize) {
    // Sent one after the other without waiting for the first `ack`: the large one goes to Redis
    // in pieces, the small one at once, yet the room keeps them in the order they came.
    m_relays.clear();
    for (int i = 0; i < 2; ++i) m_relays.push_back(startRelay({"--queue-limit", "32M"}));
    auto sender = join(m_relays[0].port, "sender");
    auto near = join(m_relays[0].port, "near");
    auto far = join(m_relays[1].port, "far");
    ASSERT_TRUE(sender && near && far);
    const std::vector<std::string> sent{patternedEnvelope(3 * 1024 * 1024),
                                        test::envelopeBytes(1000)};
    for (const auto& envelope : sent) sender->sendBinary(envelope);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")"));
    EXPECT_TRUE(receive(*near, 2) == sent);
    EXPECT_TRUE(receive(*far, 2) == sent);
    auto late = join(m_relays[1].port, "late");
    ASSERT_TRUE(late);
    EXPECT_TRUE(receive(*late, 2) == sent);
}

TEST_F(RelayOnRedis, ARelayWithOnlySendingDevicesReadsNoPieces) {
    m_relays.clear();
    for (int i = 0; i < 2; ++i) m_relays.push_back(startRelay({"--queue-limit", "32M"}));
    auto sender = join(m_relays[0].port, "sender");
    auto sendOnly =
        test::joinRoom(m_relays[1].port, token, room, "send-only", 1, R"(,"receive":false)");
    ASSERT_TRUE(sender && sendOnly);
    sender->sendBinary(patternedEnvelope(3 * 1024 * 1024));
    ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")"));
    // A small envelope of its own after it: the notice of the first went out before this one's
    // script ran, so the other relay has been told of it.
    publish(*sendOnly);
    EXPECT_EQ(redisCli("info commandstats").find("cmdstat_hget:"), std::string::npos);
}

/// A loopback port that nothing listened on a moment ago.
std::uint16_t freeLoopbackPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(probe);
    return ntohs(address.sin_port);
}

TEST_F(RelayOnRedis, RelaysOverTcpAndOverUnixSocketsShareRooms) {
    // The same Redis, also on a loopback port, reached by a name that may first resolve to an
    // address it does not listen on (::1).
    m_relays.clear();
    m_redis.reset();
    const std::string port = std::to_string(freeLoopbackPort());
    m_redis = test::startRedisServer(m_folder.path(), {"--port", port, "--bind", "127.0.0.1"});
    m_relays.push_back(startRelay({"--queue-limit", "32M"}, "redis://localhost:" + port));
    m_relays.push_back(startRelay({"--queue-limit", "32M"}));
    auto overTcp = join(m_relays[0].port, "over-tcp");
    auto overUnix = join(m_relays[1].port, "over-unix");
    ASSERT_TRUE(overTcp && overUnix);
    EXPECT_TRUE(readUntilText(*overTcp, R"({"type":"peer-joined","device":{"id":"over-unix")"));
    const std::string large = patternedEnvelope(5 * 1024 * 1024 + 3);
    overTcp->sendBinary(large);
    ASSERT_TRUE(readUntilText(*overTcp, R"({"type":"ack")"));
    EXPECT_TRUE(receive(*overUnix, 1) == std::vector{large});
    const std::string small = publish(*overUnix);
    EXPECT_TRUE(receive(*overTcp, 1) == std::vector{small});
}

TEST_F(RelayOnRedis, EnvelopesNotKeptLeaveNoPiecesBehind) {
    // A large envelope starts for Redis while it arrives: pieces of one that is then not kept
    // go again, and its device is told.
    constexpr std::size_t mebibyte = 1024 * 1024;
    m_relays.clear();
    m_relays.push_back(startRelay({"--queue-limit", "32M"}));
    m_relays.push_back(startRelay({"--queue-limit", "32M", "--memory-limit", "2M"}));
    const std::string pattern = "'quintarrow:room:" + room + ":pieces:*'";
    auto piecesLeft = [&] {
        // Deleting them follows the last piece in flight.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (redisCli("--scan --pattern " + pattern).empty()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    struct Case {
        const char* name;
        std::size_t relay;
        std::string bytes;
        const char* answer;
    };
    std::string unreadable = patternedEnvelope(3 * mebibyte);
    unreadable.replace(0, 4, "QTE9");
    const Case cases[] = {
        {"unreadable header", 0, unreadable,
         R"({"type":"error","message":"The envelope could not be read."})"},
        {"beyond the relay's memory", 1, patternedEnvelope(3 * mebibyte),
         R"({"type":"error","message":"The relay could not keep the envelope."})"},
    };
    for (const Case& c : cases) {
        auto device = join(m_relays[c.relay].port, "device");
        ASSERT_TRUE(device) << c.name;
        device->sendBinary(c.bytes);
        EXPECT_TRUE(readUntilText(*device, c.answer)) << c.name;
        EXPECT_FALSE(piecesLeft()) << c.name;
        publish(*device);  // the connection goes on
    }
    {
        // The device goes halfway through.
        auto device = join(m_relays[0].port, "device");
        ASSERT_TRUE(device);
        device->startFrame(2, 5 * mebibyte);
        device->sendRaw(patternedEnvelope(5 * mebibyte).substr(0, 3 * mebibyte));
        std::this_thread::sleep_for(200ms);
        device.reset();
        EXPECT_FALSE(piecesLeft()) << "a device gone halfway";
    }
    auto late = join(m_relays[1].port, "late");
    ASSERT_TRUE(late);
    EXPECT_EQ(receive(*late, 2).size(), 2u);
}

TEST_F(RelayOnRedis, ScriptsFlushedUnderTheRelayAreLoadedAgain) {
    auto device = join(m_relays[0].port, "device");
    ASSERT_TRUE(device);
    std::vector<std::string> published{publish(*device)};
    ASSERT_EQ(std::system(("redis-cli -s " + socketPath() + " SCRIPT FLUSH >/dev/null").c_str()),
              0);
    // The publish that finds no script is not kept, and the relay starts afresh.
    device->sendBinary(test::envelopeBytes(1000));
    EXPECT_TRUE(readUntilText(*device, R"({"type":"error")"));
    device = joinEventually(m_relays[0].port, "device");
    ASSERT_TRUE(device);
    published.push_back(publish(*device));
    auto late = join(m_relays[1].port, "late");
    ASSERT_TRUE(late);
    EXPECT_EQ(receive(*late, 2), published);
}

TEST_F(RelayOnRedis, ARelayOutlivesRedisDyingUnderItsWrites) {
    for (auto& relay : m_relays) {
        // A write to a Redis that is gone is an error to handle, never a signal that ends it.
        EXPECT_NE(relay.process->ignoredSignals() & (1ull << (SIGPIPE - 1)), 0u);
    }
    for (int round = 0; round < 3; ++round) {
        auto& relay = m_relays[std::size_t(round) % m_relays.size()];
        auto device = joinEventually(relay.port, "writer");
        ASSERT_TRUE(device);
        // Envelopes on their way into Redis while it dies: the relay's writes meet a closed
        // socket.
        std::thread writer([&device] {
            try {
                for (int i = 0; i < 24; ++i) device->sendBinary(test::envelopeBytes(512 * 1024));
            } catch (const std::exception&) {
                // The relay dropped the device when it lost Redis.
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * (round + 1)));
        m_redis->killHard();
        writer.join();
        device.reset();
        std::this_thread::sleep_for(300ms);
        for (auto& each : m_relays) EXPECT_TRUE(each.process->running()) << "round " << round;
        startRedis();
        auto back = joinEventually(relay.port, "back");
        ASSERT_TRUE(back) << "round " << round;
        publish(*back);
    }
}

TEST_F(RelayOnRedis, StopsPromptlyWhenAskedInEveryState) {
    // Idle.
    auto idle = m_relays[0].process->stopWithin(5s);
    ASSERT_TRUE(idle) << "an idle relay on Redis did not stop";
    EXPECT_TRUE(WIFEXITED(*idle) && WEXITSTATUS(*idle) == 0);

    // With a device joined, and with a publish awaiting its ack from a Redis that does not
    // answer.
    auto device = join(m_relays[1].port, "device");
    ASSERT_TRUE(device);
    publish(*device);
    kill(m_redis->pid(), SIGSTOP);
    device->sendBinary(test::envelopeBytes(1000));
    std::this_thread::sleep_for(200ms);
    auto busy = m_relays[1].process->stopWithin(5s);
    kill(m_redis->pid(), SIGCONT);
    ASSERT_TRUE(busy) << "a relay awaiting Redis did not stop";
    EXPECT_TRUE(WIFEXITED(*busy) && WEXITSTATUS(*busy) == 0);
}

}  // namespace
}  // namespace quintarrow
