// Shares while relays and Redis are killed and restarted. One redis-server (append-only file,
// fsync on every write), two `quintarrow relay` processes on it, a `quintarrow receive` on each,
// and two sharers running `quintarrow-share --send` through either relay in turn. Meanwhile
// relays and Redis are killed with SIGKILL and started again. At the end:
// - every share that exited 0 reached each receiver exactly once;
// - a receiver that joins afterwards finds every such share in the room (what was acknowledged
//   is what Redis holds);
// - no relay ended but those this test killed.
// QUINTARROW_CHAOS_SECONDS sets how long the chaos lasts (40 s by default); scripts/chaos runs
// it longer. The figures go to standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/RedisServer.h"
#include "support/RelayProcess.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

using namespace std::chrono_literals;
using test::RelayProcess;
using Clock = std::chrono::steady_clock;

// Written to the relays' token file in SetUp() and stored as each device's relayToken secret, so
// both sides must go on using this one constant.
constexpr const char* token = "chaos-relay-token";
constexpr const char* pairingCode = "chaos-pairing-code";

std::chrono::seconds chaosDuration() {
    // Unset gives 40 s. A set value is never taken below 5, and text that atoi cannot read counts
    // as 0: "120" gives 120 s, "2" and "abc" both give 5 s.
    const char* text = std::getenv("QUINTARROW_CHAOS_SECONDS");
    return std::chrono::seconds(text != nullptr ? std::max(5, std::atoi(text)) : 40);
}

/// Single-quoted for the shell.
std::string quoted(const std::string& text) {
    std::string out = "'";
    // Inside single quotes the shell treats everything literally except the quote itself, so each
    // one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// One device's configuration: its own preferences, the shared secrets and its own state.
struct Device {
    std::filesystem::path config;
    std::filesystem::path state;
    // Assignments to put in front of a shell command, hence the quoting. environmentOf() builds
    // the unquoted form for processes started without a shell.
    std::string environment() const {
        return "XDG_CONFIG_HOME=" + quoted(config.string()) +
               " XDG_STATE_HOME=" + quoted(state.string());
    }
};

/// What a receiver printed, read as it comes: the texts of its items and its duplicates.
class Receiver {
public:
    Receiver(const Device& device, const std::vector<std::string>& environment)
        : m_process(QUINTARROW_PROGRAM,
                    RelayProcess::Options{{"receive", "--json", "--out", device.state.string()},
                                          environment}) {
        // Started in the body rather than the initializer list because read() uses the mutex and
        // the counters, which are declared after m_reader and would not exist yet.
        m_reader = std::thread([this] { read(); });
    }
    // The kill has to come first: read() returns only once the process's output has ended, so a
    // join before it would wait for as long as the receiver runs.
    ~Receiver() {
        m_process.killHard();
        m_reader.join();
    }

    // Returns a copy made under the lock, so the caller can iterate over it while the reader
    // thread goes on counting.
    std::map<std::string, int> items() {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    int duplicates() {
        std::lock_guard lock(m_mutex);
        return m_duplicates;
    }
    /// Waits until every text is among the items, or `patience` has passed.
    bool waitForAll(const std::set<std::string>& texts, std::chrono::seconds patience) {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            {
                // The lock is held for one check and released before the sleep, so the reader can
                // add items between polls. An empty set of texts passes on the first check.
                std::lock_guard lock(m_mutex);
                bool all = true;
                for (const auto& text : texts) all = all && m_items.contains(text);
                if (all) return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    // Runs on m_reader. readUntil() may hand back part of a line, so pieces gather in pending
    // until one ends in a newline, and only whole lines reach take(). A piece without its newline
    // when the output ends is dropped.
    void read() {
        std::string pending;
        for (;;) {
            const std::string text = m_process.readUntil("\n");
            // Empty text alone does not mean the end, since the process may just have been silent;
            // outputEnded() decides. Getting past this check also guarantees that pending.back()
            // below has a character to look at.
            if (text.empty()) {
                if (m_process.outputEnded()) return;
                continue;
            }
            pending += text;
            if (pending.back() != '\n') continue;
            pending.pop_back();
            take(pending);
            pending.clear();
        }
    }
    // Counts one line of output. Lines that are not JSON objects with a string "event" are passed
    // over, and the error_code overload keeps a parse failure from throwing on the reader thread.
    void take(const std::string& line) {
        boost::system::error_code ec;
        const auto value = boost::json::parse(line, ec);
        if (ec || !value.is_object()) return;
        const auto& object = value.get_object();
        const auto* event = object.if_contains("event");
        if (event == nullptr || !event->is_string()) return;
        // Taken only after parsing, so waiting test code is held up just for the counting.
        std::lock_guard lock(m_mutex);
        if (event->get_string() == "duplicate") ++m_duplicates;
        if (event->get_string() != "item") return;
        if (const auto* text = object.if_contains("text"); text != nullptr && text->is_string()) {
            ++m_items[std::string(text->get_string())];
        }
    }

    RelayProcess m_process;
    std::thread m_reader;
    std::mutex m_mutex;
    // Times each text was reported as an item. Every share in the test has its own text, so a
    // count of 2 means one share was handled twice.
    std::map<std::string, int> m_items;
    int m_duplicates = 0;
};

class Chaos : public ::testing::Test {
protected:
    // The order matters: the relays are given the token file and the Redis socket on their command
    // line, so both are set up first. Port 0 lets the system pick a free port, which startRelay()
    // reports back.
    void SetUp() override {
        std::ofstream(m_folder.path() / "tokens") << token << "\n";
        startRedis();
        for (int i = 0; i < 2; ++i) {
            m_relays.push_back(startRelay(0));
            ASSERT_NE(m_relays.back().port, 0);
        }
    }

    std::string socketPath() const { return test::redisSocketPath(m_folder.path()); }

    void startRedis() {
        // Each start uses the same folder, and so the same socket path the relays were given. The
        // old process object is replaced only after the new server has been started, so a running
        // server must be killed before this is called.
        m_redis = test::startRedisServer(m_folder.path(), {"--appendfsync", "always"});
    }

    struct Relay {
        std::unique_ptr<RelayProcess> process;
        std::uint16_t port = 0;
    };

    // Port 0 asks for any free port; a restart passes the earlier port instead. The result's port
    // is what waitForPort() reported, which callers compare with what they expect.
    Relay startRelay(std::uint16_t port) {
        auto process = std::make_unique<RelayProcess>(
            QUINTARROW_PROGRAM,
            RelayProcess::Options{
                {"relay", "--listen", "127.0.0.1:" + std::to_string(port), "--token-file",
                 (m_folder.path() / "tokens").string(), "--store", "unix:" + socketPath()},
                {"ASAN_OPTIONS=detect_leaks=0"}});
        // Read into a local before the process is moved: the braces below are evaluated left to
        // right, so calling through the pointer there would come after it had been emptied.
        const auto listening = process->waitForPort();
        return {std::move(process), listening};
    }

    /// A device set up with `quintarrow config` for the relay at `port`.
    Device device(const std::string& name, std::uint16_t port) {
        const Device made{m_folder.path() / name / "config", m_folder.path() / name / "state"};
        std::filesystem::create_directories(made.state);
        const std::string program = quoted(QUINTARROW_PROGRAM);
        const std::string env = made.environment() + " " + secretStore();
        // In the two piped commands the assignments stand after the pipe, because they must apply
        // to the program and not to printf. All devices name the same secrets file, while config
        // and state are separate for each name.
        const std::string commands[] = {
            env + " " + program + " config set relayURL ws://127.0.0.1:" + std::to_string(port) +
                "/",
            env + " " + program + " config set deviceID " + name,
            "printf '%s\\n' " + quoted(pairingCode) + " | " + env + " " + program +
                " config set-secret pairingCode",
            "printf '%s\\n' " + quoted(token) + " | " + env + " " + program +
                " config set-secret relayToken",
        };
        for (const auto& command : commands) {
            EXPECT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
        }
        return made;
    }

    std::string secretStore() const {
        return "QUINTARROW_SECRET_STORE=file:" +
               quoted((m_folder.path() / "secrets.json").string());
    }

    // Unquoted, unlike secretStore() and Device::environment(): these entries go straight to the
    // process, where shell quotes would become part of the paths.
    std::vector<std::string> environmentOf(const Device& device) const {
        return {"XDG_CONFIG_HOME=" + device.config.string(),
                "XDG_STATE_HOME=" + device.state.string(),
                "QUINTARROW_SECRET_STORE=file:" + (m_folder.path() / "secrets.json").string(),
                "ASAN_OPTIONS=detect_leaks=0"};
    }

    /// Shares `text` through `device`; the share's exit status.
    int share(const Device& device, const std::string& text) {
        const std::string command = device.environment() + " " + secretStore() +
                                    " ASAN_OPTIONS=detect_leaks=0 " +
                                    quoted(QUINTARROW_SHARE_PROGRAM) + " --send --ui=none --text " +
                                    quoted(text) + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        // If the shell did not exit normally, or could not be started, there is no exit status to
        // read; 128 makes the share count as failed rather than sent.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    // Declared first so that it is destroyed last, after the relays and Redis that use files
    // inside it.
    test::TemporaryFolder m_folder;
    std::unique_ptr<RelayProcess> m_redis;
    std::vector<Relay> m_relays;
};

TEST_F(Chaos, EverySentShareArrivesOnceAndNoRelayDiesOnItsOwn) {
    // Copied once and valid for the whole test: the ports are written into the devices'
    // configuration, so a restarted relay has to come back on the same one.
    const std::uint16_t ports[] = {m_relays[0].port, m_relays[1].port};
    const Device sharers[] = {device("sharer-a", ports[0]), device("sharer-b", ports[1])};
    const Device receivers[] = {device("receiver-a", ports[0]), device("receiver-b", ports[1])};
    auto first = std::make_unique<Receiver>(receivers[0], environmentOf(receivers[0]));
    auto second = std::make_unique<Receiver>(receivers[1], environmentOf(receivers[1]));
    std::this_thread::sleep_for(1s);

    const auto end = Clock::now() + chaosDuration();
    std::mutex outcomesMutex;
    std::set<std::string> sent;
    int failed = 0;
    std::vector<std::thread> sharing;
    for (int sharer = 0; sharer < 2; ++sharer) {
        // sharer is captured by value because the loop changes it while the threads run;
        // everything else is shared by reference and outlives them, as they are joined below.
        sharing.emplace_back([&, sharer] {
            for (int n = 0; Clock::now() < end; ++n) {
                const std::string text =
                    "chaos " + std::to_string(sharer) + "-" + std::to_string(n);
                // Alternates the device, and with it the relay: thread 0 uses devices 0, 1, 0 and
                // thread 1 uses 1, 0, 1. It runs before the lock is taken, so the two threads can
                // share at the same time.
                const int status = share(sharers[(sharer + n) % 2], text);
                std::lock_guard lock(outcomesMutex);
                if (status == 0) {
                    sent.insert(text);
                } else {
                    // A failed share may still have reached the room, so its text is not required
                    // to arrive. If it does, the check for exactly one handling covers it too.
                    ++failed;
                }
            }
        });
    }

    std::mt19937 random(std::random_device{}());
    int relayKills = 0;
    int redisKills = 0;
    int relaysThatDied = 0;
    while (Clock::now() < end) {
        // Pauses between 1500 and 3999 ms before each kill.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random() % 2500));
        // Checked before this pass kills anything. Every kill below is followed by a restart in
        // the same pass, so a relay found dead here was not ended by the test.
        for (auto& relay : m_relays) {
            if (!relay.process->running()) ++relaysThatDied;
        }
        // About one pass in three hits Redis, the others one of the two relays. The victim then
        // stays down for up to 1499 ms while sharing goes on.
        if (random() % 3 == 0) {
            m_redis->killHard();
            ++redisKills;
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
            startRedis();
        } else {
            auto& relay = m_relays[random() % m_relays.size()];
            relay.process->killHard();
            ++relayKills;
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
            Relay again = startRelay(relay.port);
            ASSERT_EQ(again.port, relay.port) << "the relay could not listen on its port again";
            // Replaces the entry in place, so m_relays keeps its order and the next liveness check
            // looks at the new process.
            relay = std::move(again);
        }
    }
    // A share begun just before the end may finish after it. Once both threads are joined, sent
    // and failed are final and can be read without the mutex.
    for (auto& thread : sharing) thread.join();
    // Catches a relay that died after the last check in the loop.
    for (auto& relay : m_relays) {
        if (!relay.process->running()) ++relaysThatDied;
    }

    // Receivers that stayed up got each sent item once, however many times it came again.
    EXPECT_TRUE(first->waitForAll(sent, 60s));
    EXPECT_TRUE(second->waitForAll(sent, 60s));
    for (Receiver* receiver : {first.get(), second.get()}) {
        for (const auto& [text, times] : receiver->items()) {
            EXPECT_EQ(times, 1) << text << " was handled " << times << " times";
        }
    }
    // What was acknowledged is in Redis: a receiver that joins now finds all of it.
    const Device late = device("latecomer", ports[0]);
    // Has a state folder of its own that no earlier receiver used, so what it reports must come
    // from the room and not from its own past.
    Receiver latecomer(late, environmentOf(late));
    EXPECT_TRUE(latecomer.waitForAll(sent, 60s)) << "an acknowledged share is not in the room";
    EXPECT_EQ(relaysThatDied, 0);

    std::cout << "chaos: " << chaosDuration().count() << " s, " << sent.size() + failed
              << " shares (" << sent.size() << " sent, " << failed << " failed), " << relayKills
              << " relay kills, " << redisKills
              << " Redis kills; duplicates skipped: " << first->duplicates() << " and "
              << second->duplicates() << std::endl;
    // Both relays, including restarted ones, must also stop within ten seconds when asked, which
    // the kills above never exercise.
    for (auto& relay : m_relays) EXPECT_TRUE(relay.process->stopWithin(10s));
}

}  // namespace
}  // namespace quintarrow
