// `quintarrow relay` as a process, against hostile clients: what a test inside the relay's own
// process cannot see (its memory as the system counts it, its descriptor limit, signals).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/RawRelayConnection.h"
#include "support/RelayProcess.h"
#include "support/RelayWire.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using namespace std::chrono_literals;
using test::RawRelayConnection;
using test::RelayProcess;

const std::string room(64, 'c');

std::string hello(const std::string& device) { return test::helloText(room, device); }

using test::envelopeBytes;
using test::readUntilText;

/// A relay process with a token file of its own.
class RelayService : public ::testing::Test {
protected:
    void SetUp() override { writeTokens("service-token\n"); }

    void writeTokens(const std::string& text) {
        std::ofstream(m_folder.path() / "tokens", std::ios::binary | std::ios::trunc) << text;
    }

    std::unique_ptr<RelayProcess> start(std::vector<std::string> extra,
                                        rlim_t descriptorLimit = 0) {
        std::vector<std::string> arguments = {"relay", "--listen", "127.0.0.1:0", "--token-file",
                                              (m_folder.path() / "tokens").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // Freed memory goes back at once under the address sanitizer too, so that resident
        // memory shows what the relay holds.
        auto process = std::make_unique<RelayProcess>(
            QUINTARROW_PROGRAM,
            RelayProcess::Options{arguments,
                                  {"ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_"
                                   "size_kb=0:detect_leaks=0"},
                                  descriptorLimit});
        m_port = process->waitForPort(&m_started);
        EXPECT_NE(m_port, 0) << m_started;
        return process;
    }

    std::unique_ptr<RawRelayConnection> join(const std::string& device, int receiveBuffer = 0,
                                             const std::string& token = "service-token") {
        auto connection = std::make_unique<RawRelayConnection>(m_port, receiveBuffer);
        EXPECT_EQ(connection->upgrade(token), 101);
        connection->sendText(hello(device));
        EXPECT_TRUE(readUntilText(*connection, R"({"type":"welcome")"));
        return connection;
    }

    test::TemporaryFolder m_folder;
    std::uint16_t m_port = 0;
    /// What the relay printed up to where it listens.
    std::string m_started;
};

/// A device that joins and never reads while another publishes far more than the bounds: the
/// relay's peak resident memory grows by no more than the room bound, the queue bound and a
/// fixed margin for buffers (without a queue bound it would hold everything published).
TEST_F(RelayService, DeviceThatNeverReadsCannotGrowTheRelay) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    auto relay = start({"--room-limit", "8M", "--queue-limit", "8M"});
    auto stalled = join("stalled", 4096);
    auto sender = join("sender");
    auto before = relay->statusKilobytes("VmRSS");
    for (int i = 0; i < 24; ++i) {
        sender->sendBinary(envelopeBytes(4 * mebibyte));
        ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")")) << i;
    }
    auto grownMebibytes = (relay->statusKilobytes("VmHWM") - before) / 1024;
    EXPECT_LE(grownMebibytes, 8u + 8u + 48u) << "published 96 MiB";
    std::printf("relay peak grew by %zu MiB for 96 MiB published\n", grownMebibytes);
    EXPECT_EQ(relay->stop(), 0);
}

/// Envelopes kept for later devices hold little more than their size, however their last piece
/// falls: one just over a piece would otherwise keep a whole block of two more.
TEST_F(RelayService, KeptEnvelopesHoldLittleMoreThanTheirSize) {
    constexpr std::size_t mebibyte = 1024 * 1024;
    auto relay = start({"--room-limit", "128M"});
    auto sender = join("sender");
    auto before = relay->statusKilobytes("VmRSS");
    for (int i = 0; i < 40; ++i) {
        sender->sendBinary(envelopeBytes(mebibyte + 1));
        ASSERT_TRUE(readUntilText(*sender, R"({"type":"ack")")) << i;
    }
    auto grownMebibytes = (relay->statusKilobytes("VmRSS") - before) / 1024;
    EXPECT_LE(grownMebibytes, 40u + 24u) << "kept 40 envelopes of just over 1 MiB";
    EXPECT_EQ(relay->stop(), 0);
}

/// With few descriptors, the relay serves as many connections as they allow and closes the
/// others at once: it never spins on a failing `accept`, and serves again once connections are
/// gone.
TEST_F(RelayService, FewDescriptorsDoNotMakeItSpin) {
    auto relay = start({}, 48);
    EXPECT_NE(m_started.find("Serving at most 16 connections at once"), std::string::npos)
        << m_started;
    std::vector<std::unique_ptr<RawRelayConnection>> flood;
    for (int i = 0; i < 80; ++i) flood.push_back(std::make_unique<RawRelayConnection>(m_port));
    std::this_thread::sleep_for(300ms);
    auto ticksBefore = relay->cpuTicks();
    std::this_thread::sleep_for(1500ms);
    auto ticks = relay->cpuTicks() - ticksBefore;
    EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 2) << "CPU time in 1.5 s, in clock ticks";
    flood.clear();
    EXPECT_TRUE(test::joinRoom(m_port, "service-token", room, "after", 50));
    EXPECT_EQ(relay->stop(), 0);
}

/// SIGHUP reads the token file again: a removed token is refused from then on, an added one
/// accepted; a file that cannot be read keeps the tokens of before. No token is ever printed.
TEST_F(RelayService, RereadsTheTokensOnSighup) {
    writeTokens("first-token\nsecond-token\n");
    auto relay = start({});
    join("a", 0, "first-token");
    join("b", 0, "second-token");

    writeTokens("second-token\r\nthird-token\n");
    kill(relay->pid(), SIGHUP);
    auto reloaded = relay->readUntil("tokens from");
    EXPECT_NE(reloaded.find("Read 2 tokens from"), std::string::npos) << reloaded;
    EXPECT_EQ(RawRelayConnection(m_port).upgrade("first-token"), 401);
    join("c", 0, "third-token");

    writeTokens("\n");
    kill(relay->pid(), SIGHUP);
    auto kept = relay->readUntil("The tokens read before stay.");
    EXPECT_NE(kept.find("holds no token."), std::string::npos) << kept;
    join("d", 0, "third-token");

    EXPECT_EQ(relay->stop(), 0);
    auto all = relay->readUntil("Stopping the relay.\n");
    for (const auto* token : {"first-token", "second-token", "third-token"}) {
        EXPECT_EQ((reloaded + kept + all).find(token), std::string::npos) << token;
    }
}

}  // namespace
}  // namespace quintarrow
