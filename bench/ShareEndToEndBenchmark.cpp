// The real share end to end: `quintarrow-share` and `quintarrow receive` as child processes
// against a `quintarrow relay` child on loopback, each measured from process start to exit
// (peak RSS, see below), and printed next to a floor measured in the same run.
//
// 1. Floor: one Argon2id derivation of a fresh pairing code (so no key cache helps) plus a
//    minimal Beast WebSocket client that connects to the relay, says hello as a send-only
//    device, waits for the welcome, writes an envelope of the shared file (the same payload,
//    encrypted before the clock starts, so the same number of wire bytes) as one binary message
//    and waits for its ack.
//    Peak RSS is the child's own high-water mark (VmHWM), read when it stops at its exit under
//    ptrace: wait4's ru_maxrss would also count the memory that the child shares with this
//    process, which holds the file and the floor's envelope, until its exec. Children start as
//    posix_spawn starts them, so their clock does not carry a copy of this process's page
//    tables either.
// 2. `quintarrow-share --ui=none --send FILE` of the same file (random bytes), into an empty
//    room: time against the floor, and peak RSS. Floor and share rounds are interleaved; times
//    are the minimum, peak RSS the maximum of the rounds. The CPU time of each client (not the
//    relay's) is shown too: on a busy machine it varies far less than the wall time.
// 3. Backlog: a 2-byte text share into a room that keeps about BACKLOG MiB of envelopes, against
//    the same share into an empty room (minimum of interleaved rounds each). The relay runs with
//    a queue bound 512 MiB above the backlog (unless --queue-mib says otherwise), so that a
//    device that joins the room is sent the whole backlog rather than turned away.
// 4. `quintarrow receive --count 1`: peak RSS while it receives and saves the file.
//
// Figures only; nothing is asserted. Meant for the release build:
//
//   cmake --preset release && cmake --build --preset release
//   build/release/bench/quintarrow_share_bench [--rounds N] [--file-mib N] [--backlog-mib N]
//       [--queue-mib N] [--quintarrow PATH] [--share PATH]
//
// The programs default to the ones built beside the bench (src/app of the same build tree).
// Everything runs on a throwaway configuration in a temporary folder (XDG folders, a file
// secret store), with a fresh pairing code wherever a room must be empty.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Base64Url.h"
#include "protocol/QuintarrowCrypto.h"
#include "support/RawRelayConnection.h"
#include "support/RelayWire.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;

constexpr const char* token = "share-bench-token";
constexpr const char* deviceID = "share-bench";

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double secondsSince(std::int64_t start) { return double(monotonicNanoseconds() - start) / 1e9; }

double cpuSeconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// User plus system time of the calling thread so far.
double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return cpuSeconds(usage);
}

std::int64_t millisecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string freshPairingCode() {
    static std::random_device random;
    char code[40];
    std::snprintf(code, sizeof code, "bench-%08x%08x", random(), random());
    return code;
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// How a child process ended: wall time from fork to its end, its CPU time and peak RSS, its
/// wait status.
struct Ended {
    double seconds = 0;
    double cpuSeconds = 0;
    double peakMebibytes = 0;
    int status = 0;

    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

/// The high-water mark of a process's resident memory, from /proc; 0 when unreadable.
double peakMebibytesOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

/// A child process with its standard output and error in a log file and standard input from a
/// file (or /dev/null). It inherits this process's environment, and is traced only to stop it
/// at its exit, where its peak RSS is read. Killed at the end if still running.
class Child {
    // What the child does before its exec, on its own stack in this process's memory: only
    // system calls, no allocation.
    struct Spawn {
        char** argv;
        const char* input;
        const char* log;

        static int run(void* raw) {
            const auto* spawn = static_cast<const Spawn*>(raw);
            const int in = open(spawn->input, O_RDONLY);
            const int out = open(spawn->log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0) _exit(126);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            execv(spawn->argv[0], spawn->argv);
            _exit(127);
        }
    };

public:
    Child(std::vector<std::string> arguments, const fs::path& log, const fs::path& input = {}) {
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const std::string inputPath = input.empty() ? "/dev/null" : input.string();
        const std::string logPath = log.string();
        Spawn spawn{argv.data(), inputPath.c_str(), logPath.c_str()};
        // Started the way posix_spawn starts a program (sharing this process's memory until the
        // exec, this process waiting meanwhile): a fork would first copy the page tables of the
        // bench, which holds the file and the floor's envelope, and charge that to the child.
        std::vector<std::uint8_t> stack(64 * 1024);
        m_started = monotonicNanoseconds();
        m_pid = clone(&Spawn::run, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                      &spawn);
        if (m_pid < 0) throw std::runtime_error("the child could not be started");
        // The child stops at its exec; from there on it stops only at its exit.
        int status = 0;
        if (waitpid(m_pid, &status, 0) != m_pid || !WIFSTOPPED(status)) {
            throw std::runtime_error("the child did not start: " + arguments.front());
        }
        ptrace(PTRACE_SETOPTIONS, m_pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        ptrace(PTRACE_CONT, m_pid, nullptr, nullptr);
    }
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            while (waitpid(m_pid, &status, 0) == m_pid && WIFSTOPPED(status)) {
                ptrace(PTRACE_CONT, m_pid, nullptr, nullptr);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// Waits for the end; after `limit` the child is killed (and the status says so).
    Ended wait(std::chrono::seconds limit = std::chrono::seconds(120)) {
        std::jthread watchdog([pid = m_pid, limit](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any stopped;
            std::unique_lock lock(mutex);
            if (!stopped.wait_for(lock, stop, limit, [&] { return stop.stop_requested(); })) {
                kill(pid, SIGKILL);
            }
        });
        Ended ended;
        rusage usage{};
        for (;;) {
            const pid_t waited = wait4(m_pid, &ended.status, 0, &usage);
            if (waited < 0 && errno == EINTR) continue;
            if (waited != m_pid) throw std::runtime_error("wait4 failed");
            if (!WIFSTOPPED(ended.status)) break;
            int signal = WSTOPSIG(ended.status);
            if (ended.status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
                ended.seconds = secondsSince(m_started);
                ended.peakMebibytes = peakMebibytesOf(m_pid);
                signal = 0;
            } else if (signal == SIGTRAP) {
                signal = 0;
            }
            ptrace(PTRACE_CONT, m_pid, nullptr, signal);
        }
        watchdog.request_stop();
        m_pid = -1;
        if (ended.seconds == 0) ended.seconds = secondsSince(m_started);
        ended.cpuSeconds = cpuSeconds(usage);
        return ended;
    }

private:
    pid_t m_pid = -1;
    std::int64_t m_started = 0;
};

/// Waits until the log holds `wanted`; false after 30 s.
bool waitForLog(const fs::path& log, const std::string& wanted) {
    for (int i = 0; i < 3000; ++i) {
        if (readText(log).find(wanted) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Programs {
    std::string quintarrow;
    std::string share;
};

/// The throwaway configuration the children read, and the children themselves.
class Bench {
public:
    explicit Bench(Programs programs) : m_programs(std::move(programs)) {
        setenv("XDG_CONFIG_HOME", (m_folder.path() / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_folder.path() / "state").c_str(), 1);
        setenv("QUINTARROW_SECRET_STORE",
               ("file:" + (m_folder.path() / "secrets" / "secrets.json").string()).c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::ofstream(path("tokens")) << token << "\n";
    }

    fs::path path(const std::string& name) const { return m_folder.path() / name; }

    /// Starts the relay with bounds that keep everything this run publishes, and points the
    /// configuration at it.
    void startRelay(std::size_t queueMebibytes) {
        m_relay = std::make_unique<Child>(
            std::vector<std::string>{m_programs.quintarrow, "relay", "--listen", "127.0.0.1:0",
                                     "--token-file", path("tokens").string(), "--room-limit", "1G",
                                     "--memory-limit", "8G", "--queue-limit",
                                     std::to_string(queueMebibytes) + "M"},
            path("relay.log"));
        if (!waitForLog(path("relay.log"), "/\n")) {
            throw std::runtime_error("the relay did not start: " + readText(path("relay.log")));
        }
        auto log = readText(path("relay.log"));
        auto at = log.find("ws://127.0.0.1:");
        if (at == std::string::npos) throw std::runtime_error("no relay URL in: " + log);
        auto end = log.find('/', at + 15);
        m_url = log.substr(at, end + 1 - at);
        m_port = std::uint16_t(std::stoi(log.substr(at + 15, end - at - 15)));
        config({"set", "relayURL", m_url});
        config({"set", "deviceID", deviceID});
        config({"set", "deviceName", "Bench"});
        config({"set", "maxClipboardBytes", std::to_string(std::int64_t(1) << 30)});
        config({"set-secret", "relayToken"}, path("tokens"));
    }

    std::uint16_t port() const { return m_port; }

    /// Makes the next share and receive use this pairing code.
    void usePairingCode(const std::string& code) {
        std::ofstream(path("code")) << code << "\n";
        config({"set-secret", "pairingCode"}, path("code"));
        fs::remove(path("code"));
    }

    /// `quintarrow-share --ui=none --send ARGUMENTS…` from start to exit.
    Ended share(const std::vector<std::string>& item) {
        std::vector<std::string> arguments{m_programs.share, "--ui=none", "--send"};
        arguments.insert(arguments.end(), item.begin(), item.end());
        Child child(arguments, path("share.log"));
        auto ended = child.wait();
        if (!ended.succeeded()) {
            throw std::runtime_error("the share failed: " + readText(path("share.log")));
        }
        return ended;
    }

    Child receive(const fs::path& folder) {
        return Child({m_programs.quintarrow, "receive", "--out", folder.string(), "--count", "1"},
                     path("receive.log"));
    }

private:
    void config(const std::vector<std::string>& arguments, const fs::path& input = {}) {
        std::vector<std::string> command{m_programs.quintarrow, "config"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        Child child(command, path("config.log"), input);
        if (!child.wait().succeeded()) {
            throw std::runtime_error("quintarrow config " + arguments[0] + " " + arguments[1] +
                                     " failed: " + readText(path("config.log")));
        }
    }

    Programs m_programs;
    test::TemporaryFolder m_folder;
    std::unique_ptr<Child> m_relay;
    std::string m_url;
    std::uint16_t m_port = 0;
};

/// The floor's client: plain Beast, with the share's write buffer size.
class MinimalClient {
public:
    struct Times {
        double derivation = 0;
        double total = 0;  // from before the derivation until the ack
        double cpu = 0;    // of this process (the relay's is in neither figure)
    };

    static Times publish(std::uint16_t port, const std::vector<std::uint8_t>& envelope,
                         const std::string& envelopeID) {
        auto start = monotonicNanoseconds();
        auto cpuStart = threadCpuSeconds();
        auto keys = QuintarrowCrypto::deriveKeys(freshPairingCode());
        Times times;
        times.derivation = secondsSince(start);
        asio::io_context io;
        websocket::stream<beast::tcp_stream> webSocket(io);
        beast::get_lowest_layer(webSocket).connect(
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
        webSocket.set_option(
            websocket::stream_base::decorator([](websocket::request_type& request) {
                request.set(beast::http::field::authorization, std::string("Bearer ") + token);
                request.set(beast::http::field::sec_websocket_protocol, "quintarrow.relay.v1");
            }));
        webSocket.write_buffer_bytes(256 * 1024);
        webSocket.handshake("127.0.0.1:" + std::to_string(port), "/");
        webSocket.text(true);
        webSocket.write(asio::buffer(test::helloText(keys.roomID, "floor", R"(,"receive":false)")));
        beast::flat_buffer buffer;
        webSocket.read(buffer);
        if (beast::buffers_to_string(buffer.data()).find(R"("type":"welcome")") ==
            std::string::npos) {
            throw std::runtime_error("the floor's client got no welcome");
        }
        webSocket.binary(true);
        webSocket.write(asio::buffer(envelope));
        for (;;) {
            buffer.clear();
            webSocket.read(buffer);
            auto text = beast::buffers_to_string(buffer.data());
            if (text.find(R"("type":"ack")") != std::string::npos &&
                text.find(envelopeID) != std::string::npos) {
                break;
            }
            if (text.find(R"("type":"error")") != std::string::npos) {
                throw std::runtime_error("the relay refused the floor's envelope: " + text);
            }
        }
        times.total = secondsSince(start);
        times.cpu = threadCpuSeconds() - cpuStart;
        beast::error_code ignored;
        webSocket.close(websocket::close_code::normal, ignored);
        return times;
    }
};

/// The envelope the share makes of `file`: the same payload and header field lengths.
EncryptedEnvelope envelopeOf(const fs::path& file, const std::string& content) {
    ClipboardPayload payload;
    payload.files = std::vector<PortableClipboardEntry>{
        PortableClipboardEntry::file(file.filename().string(), base64url(std::string_view(content)),
                                     std::int64_t(content.size()))};
    auto now = millisecondsSince1970();
    return QuintarrowCrypto::encrypt(payload, freshPairingCode(), deviceID, now, now, std::nullopt,
                                     boost::uuids::random_generator()());
}

/// Joins the room of `code` as a receiving device, runs the share of `file`, and returns the
/// size of the envelope that arrived: the share's wire bytes.
std::size_t shareWireBytes(Bench& bench, const std::string& code, const fs::path& file) {
    bench.usePairingCode(code);
    auto listener =
        test::joinRoom(bench.port(), token, QuintarrowCrypto::deriveRoomID(code), "listener");
    if (!listener) throw std::runtime_error("the listener could not join");
    bench.share({file.string()});
    while (auto frame = listener->readFrame(std::chrono::seconds(30))) {
        if (frame->opcode == 2) return frame->payload.size();
    }
    throw std::runtime_error("the share's envelope never reached the listener");
}

/// Publishes `mebibytes` of envelopes (4 MiB each) into the room of `code`, each acknowledged.
void fillRoom(Bench& bench, const std::string& code, std::size_t mebibytes) {
    test::RawRelayConnection connection(bench.port());
    if (connection.upgrade(token) != 101) throw std::runtime_error("upgrade refused");
    connection.sendText(
        test::helloText(QuintarrowCrypto::deriveRoomID(code), "filler", R"(,"receive":false)"));
    if (!test::readUntilText(connection, R"({"type":"welcome")")) {
        throw std::runtime_error("the filler got no welcome");
    }
    for (std::size_t sent = 0; sent < mebibytes; sent += 4) {
        connection.sendBinary(test::envelopeBytes(4 * 1024 * 1024 - 200));
        if (!test::readUntilText(connection, R"({"type":"ack")")) {
            throw std::runtime_error("an envelope of the backlog was not acknowledged");
        }
    }
}

void printUsage(FILE* to) {
    std::fprintf(
        to,
        "Usage: quintarrow_share_bench [--rounds N] [--file-mib N] [--backlog-mib N]\n"
        "                              [--queue-mib N] [--quintarrow PATH] [--share PATH]\n"
        "\n"
        "Runs quintarrow-share, quintarrow receive and quintarrow relay as child\n"
        "processes on loopback and prints, against a floor measured in the same run:\n"
        "the share of a file (time and peak RSS), a small share into a room with a\n"
        "backlog against one into an empty room, and the receiver's peak RSS.\n"
        "Run it from a release build. Defaults: 3 rounds, a 32 MiB file, a backlog of\n"
        "100 MiB, the relay's --queue-limit 512 MiB above the backlog, and the\n"
        "programs built in the same tree:\n"
        "  " QUINTARROW_PROGRAM
        "\n"
        "  " QUINTARROW_SHARE_PROGRAM "\n");
}

void printRow(const char* figure, const char* measured, const char* goal) {
    std::printf("%-24s %-36s %s\n", figure, measured, goal);
}

struct Options {
    int rounds = 3;
    std::size_t fileMebibytes = 32;
    std::size_t backlogMebibytes = 100;
    std::size_t queueMebibytes = 0;  // 0: 512 MiB above the backlog
    Programs programs{QUINTARROW_PROGRAM, QUINTARROW_SHARE_PROGRAM};
};

int run(const Options& options) {
    const auto rounds = options.rounds;
    const auto fileMebibytes = options.fileMebibytes;
    const auto backlogMebibytes = options.backlogMebibytes;
    Bench bench(options.programs);
    bench.startRelay(options.queueMebibytes != 0 ? options.queueMebibytes : backlogMebibytes + 512);

    // The file, and the floor's envelope of it, before any clock starts.
    const fs::path file = bench.path("bench-file.bin");
    std::string content(fileMebibytes * 1024 * 1024, '\0');
    std::mt19937_64 random(std::random_device{}());
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
        auto word = random();
        std::memcpy(content.data() + i, &word, 8);
    }
    std::ofstream(file, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    const auto envelope = envelopeOf(file, content);
    const auto envelopeBinary = envelope.binary();

    // A warm-up share that also checks that the floor sends as many bytes as the share does.
    auto shareBytes = shareWireBytes(bench, freshPairingCode(), file);
    std::printf("%zu MiB file: the share sends %zu bytes, the floor's envelope is %zu bytes\n",
                fileMebibytes, shareBytes, envelopeBinary.size());
    MinimalClient::publish(bench.port(), envelopeBinary, envelope.id);

    double floorBest = 1e9;
    double shareBest = 1e9;
    double sharePeak = 0;
    double floorCpuBest = 1e9;
    double shareCpuBest = 1e9;
    for (int round = 1; round <= rounds; ++round) {
        auto floor = MinimalClient::publish(bench.port(), envelopeBinary, envelope.id);
        bench.usePairingCode(freshPairingCode());
        auto share = bench.share({file.string()});
        std::printf(
            "round %d: floor %.3f s (derivation %.3f s, CPU %.3f s), share %.3f s (CPU %.3f s, "
            "peak RSS %.1f MiB)\n",
            round, floor.total, floor.derivation, floor.cpu, share.seconds, share.cpuSeconds,
            share.peakMebibytes);
        std::fflush(stdout);
        floorBest = std::min(floorBest, floor.total);
        shareBest = std::min(shareBest, share.seconds);
        floorCpuBest = std::min(floorCpuBest, floor.cpu);
        shareCpuBest = std::min(shareCpuBest, share.cpuSeconds);
        sharePeak = std::max(sharePeak, share.peakMebibytes);
    }

    const auto backlogCode = freshPairingCode();
    fillRoom(bench, backlogCode, backlogMebibytes);
    double emptyBest = 1e9;
    double backlogBest = 1e9;
    for (int round = 1; round <= rounds; ++round) {
        bench.usePairingCode(freshPairingCode());
        auto empty = bench.share({"--text", "hi"});
        bench.usePairingCode(backlogCode);
        auto backlog = bench.share({"--text", "hi"});
        std::printf("round %d: text share into an empty room %.3f s, into the backlog %.3f s\n",
                    round, empty.seconds, backlog.seconds);
        std::fflush(stdout);
        emptyBest = std::min(emptyBest, empty.seconds);
        backlogBest = std::min(backlogBest, backlog.seconds);
    }

    bench.usePairingCode(freshPairingCode());
    const auto received = bench.path("received");
    fs::create_directories(received);
    auto receiver = bench.receive(received);
    if (!waitForLog(bench.path("receive.log"), "Connected to the relay")) {
        throw std::runtime_error("the receiver did not connect: " +
                                 readText(bench.path("receive.log")));
    }
    bench.share({file.string()});
    auto receivedEnd = receiver.wait(std::chrono::seconds(60));
    const bool same = receivedEnd.succeeded() && readText(received / file.filename()) == content;
    std::printf("receive: %.3f s from start to exit, peak RSS %.1f MiB, the saved file %s\n",
                receivedEnd.seconds, receivedEnd.peakMebibytes,
                same ? "is the shared one" : "DIFFERS OR IS MISSING");
    if (!receivedEnd.succeeded()) std::printf("%s", readText(bench.path("receive.log")).c_str());

    std::printf("\n");
    char measured[96];
    printRow("figure", "measured", "goal");
    std::snprintf(measured, sizeof measured, "%.2f (%.3f s / %.3f s)", shareBest / floorBest,
                  shareBest, floorBest);
    printRow("share / floor", measured, "<= 1.3");
    std::snprintf(measured, sizeof measured, "%.2f (%.3f s / %.3f s)", shareCpuBest / floorCpuBest,
                  shareCpuBest, floorCpuBest);
    printRow("  its CPU time / floor's", measured, "(the client side only)");
    std::snprintf(measured, sizeof measured, "%.1f MiB (%.1f x the file)", sharePeak,
                  sharePeak / double(fileMebibytes));
    printRow("share peak RSS", measured, "<= 112 MiB");
    std::snprintf(measured, sizeof measured, "%.2f (%.3f s / %.3f s)", backlogBest / emptyBest,
                  backlogBest, emptyBest);
    printRow("backlog / empty room", measured, "<= 1.2");
    std::snprintf(measured, sizeof measured, "%.1f MiB", receivedEnd.peakMebibytes);
    printRow("receive peak RSS", measured, "<= 112 MiB");
    std::printf("(times: minimum of %d interleaved rounds; peak RSS: maximum)\n", rounds);
    return 0;
}

}  // namespace
}  // namespace quintarrow

int main(int argc, char** argv) {
    using namespace quintarrow;
    Options options;
    auto number = [](const std::string& value, int least) {
        return std::max(least, std::atoi(value.c_str()));
    };
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            printUsage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            printUsage(stderr);
            return 2;
        }
        std::string value = argv[++i];
        if (name == "--rounds") {
            options.rounds = number(value, 1);
        } else if (name == "--file-mib") {
            options.fileMebibytes = std::size_t(number(value, 1));
        } else if (name == "--backlog-mib") {
            options.backlogMebibytes = std::size_t(number(value, 4));
        } else if (name == "--queue-mib") {
            options.queueMebibytes = std::size_t(number(value, 1));
        } else if (name == "--quintarrow") {
            options.programs.quintarrow = value;
        } else if (name == "--share") {
            options.programs.share = value;
        } else {
            printUsage(stderr);
            return 2;
        }
    }
    try {
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "share benchmark: %s\n", error.what());
        return 1;
    }
}
