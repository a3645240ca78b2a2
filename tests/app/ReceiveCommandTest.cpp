/*
 * Starts the real quintarrow program as a child process against a relay running in the test, then
 * compares its output, exit status, saved files, clipboard and notifications with what was sent.
 * The fixture first puts a throwaway configuration in the environment and configure() fills it.
 * Only then may a child start, because it takes a copy of the environment at that moment.
 * publish() sends encrypted payloads into the room, while the child's pipes are drained into two
 * growing strings that the tests search for the next expected line. SIGTERM or a --count limit
 * ends the child, and wait() collects its status. The tests near the end call the parsing, naming
 * and formatting functions directly, without a child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/CommandLine.h"
#include "app/ConfigCommand.h"
#include "app/NotificationStandIn.h"
#include "app/ReceiveCommand.h"
#include "app/RelayCommand.h"
#include "app/ScriptedRelayServer.h"
#include "client/RelayClient.h"
#include "protocol/Base64Url.h"
#include "protocol/QuintarrowCrypto.h"
#include "receive/DesktopDelivery.h"
#include "receive/ReceiveReport.h"
#include "receive/ReceivedFile.h"
#include "receive/Receiver.h"
#include "relayserver/RelayServer.h"
#include "support/HeadlessCompositor.h"
#include "support/ReadyProgram.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TcpProxy.h"
#include "support/TemporaryFolder.h"
#include "support/TestCertificates.h"
#include "support/VirtualDisplay.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn, so the variables
// that scoped objects have set when a ChildProcess is built are those the child sees.
extern char** environ;

namespace quintarrow {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// configure() saves this token unless told otherwise, and the relays here accept it. It is
// distinctive enough that a search of the child's output shows whether it leaked.
constexpr const char* relayToken = "receive-token-51c2";
constexpr const char* pairingCode = "quiet meadow 7";

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison. Reading up to the end of the stream, not by file size, also suits
// /proc files, which report a size of zero.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

/// The real `quintarrow` program (or a copy of it at `program`) as a child process, with the
/// test's environment, its output and errors read through pipes.
class ChildProcess {
public:
    // Takes the arguments by value because argv points into these very strings, which have to stay
    // alive and unmoved until posix_spawn returns. Callers leave out the program name, so their
    // list starts with the subcommand.
    explicit ChildProcess(std::vector<std::string> arguments,
                          const std::string& program = QUINTARROW_PROGRAM) {
        // Has to come before the pointers are taken: inserting moves the strings, and the program
        // name becomes argv[0].
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int outPipe[2];
        int errPipe[2];
        // Close-on-exec keeps these four descriptors out of the child. The copies that dup2 makes
        // as its standard output and errors do not carry the flag, so they survive the exec.
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start quintarrow");
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its write ends. While it held one, reading would never meet
        // the end of the pipe after the child had gone, and wait() would run on to its deadline.
        close(outPipe[1]);
        close(errPipe[1]);
        m_out = outPipe[0];
        m_err = errPipe[0];
    }
    // A failed ASSERT returns from the test early, so a child that is still running is killed and
    // reaped here. After wait() m_pid is -1 and this is skipped, as kill would take -1 to mean
    // every process it may signal.
    ~ChildProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }

    /// Reads both pipes until standard output holds `wanted` (or both pipes end, or 30 s
    /// pass, which only stops a hung test).
    bool waitForOutput(const std::string& wanted, std::size_t times = 1) {
        // The count runs over everything printed since the start, because `out` is never cleared.
        // To wait for a second connection a test asks for 2 occurrences, not for one more.
        return waitUntil([&] { return occurrences(out, wanted) >= times; });
    }

    /// Reads both pipes, waiting up to `pollMilliseconds` for each read, until `done()` (or
    /// both pipes end, or 30 s pass).
    template <class Done>
    bool waitUntil(Done done, int pollMilliseconds = 1000) {
        // The condition is tested before each read, so text that was read earlier satisfies it at
        // once. The deadline is looked at between reads and can be overrun by one poll.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || !readSome(pollMilliseconds)) {
                return false;
            }
        }
        return true;
    }

    static std::size_t occurrences(const std::string& text, const std::string& wanted) {
        std::size_t count = 0;
        // Goes on after the end of each match, so matches do not overlap: "aa" is found twice in
        // "aaaa". `wanted` must hold at least one character, since its length is what moves the
        // search forward.
        for (auto at = text.find(wanted); at != std::string::npos;
             at = text.find(wanted, at + wanted.size())) {
            ++count;
        }
        return count;
    }

    /// Reads everything until the child ends and returns its exit status (-1: no exit).
    int wait() {
        // Both pipes are drained before waitpid, because a child blocked on a full pipe could not
        // exit. Whatever it prints up to its end is therefore in `out` and `err` when this
        // returns.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && readSome()) {
        }
        int status = 0;
        // A child that outlives the 60 seconds is killed. It then ends by a signal and not by an
        // exit, so the caller gets -1 and a comparison with 0 or 1 fails.
        if (std::chrono::steady_clock::now() >= deadline) kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        // Marks the child as reaped. Its number may be given to another process from now on, so
        // the destructor must not signal it.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // For use before wait() only, since m_pid no longer names the child afterwards.
    void signal(int number) { kill(m_pid, number); }

    /// What the process runs now and the files it has mapped (its libraries among them).
    std::filesystem::path program() const {
        // The link is read anew at each call and follows an exec, so the same process can give
        // quintarrow at first and quintarrow-desktop later.
        return std::filesystem::read_symlink("/proc/" + std::to_string(m_pid) + "/exe");
    }
    std::string mappings() const { return readFile("/proc/" + std::to_string(m_pid) + "/maps"); }

    // All the standard output and errors read so far. They grow only while one of the waiting
    // methods runs, so a test has to wait for a line before it looks for it here.
    std::string out;
    std::string err;

private:
    /// False once both pipes have ended.
    bool readSome(int pollMilliseconds = 1000) {
        std::array<pollfd, 2> ready{{{m_out, POLLIN, 0}, {m_err, POLLIN, 0}}};
        // A pipe that has ended would make poll return at once every time and turn the waiting
        // loops into busy ones. Poll passes over a negative descriptor and reports no event for
        // it.
        if (m_outEnded) ready[0].fd = -1;
        if (m_errEnded) ready[1].fd = -1;
        if (m_outEnded && m_errEnded) return false;
        // A timeout gives 0, not a negative number, so it passes through and returns true with
        // nothing read. That lets the caller test its condition and its deadline again.
        if (poll(ready.data(), ready.size(), pollMilliseconds) < 0) return false;
        std::array<char, 4096> chunk{};
        for (std::size_t i = 0; i < 2; ++i) {
            // Any event leads to a read, also a bare hang-up, where read returns 0 and marks that
            // pipe as ended. One call takes at most 4096 bytes from each pipe; the rest stays
            // there and makes the next poll return immediately.
            if (ready[i].fd < 0 || ready[i].revents == 0) continue;
            const auto size = read(ready[i].fd, chunk.data(), chunk.size());
            if (size <= 0) {
                (i == 0 ? m_outEnded : m_errEnded) = true;
            } else {
                (i == 0 ? out : err).append(chunk.data(), std::size_t(size));
            }
        }
        return true;
    }

    // -1 whenever there is no child to signal or reap: before the start and after wait().
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_outEnded = false;
    bool m_errEnded = false;
};

/// A throwaway configuration (preferences, file secret store, bundle information) set with
/// `quintarrow config`, and a relay on loopback.
class ReceiveCommandTest : public ::testing::Test {
protected:
    // The members are initialised before this body, so the secret store, bundle information and
    // state folder already point into m_home. With the configuration folder set too, the config
    // command run in this process and the children started later read the same throwaway settings.
    ReceiveCommandTest() {
        m_home.setEnvironment("XDG_CONFIG_HOME");
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before anything reads it.
        std::ofstream(m_home.path() / "Info.json")
            << R"({"QuintarrowKeychainAccessGroup":"linux.app.quintarrow.Quintarrow.shared"})";
        // The folder has to exist beforehand, since `receive` refuses an --out folder that is
        // missing.
        std::filesystem::create_directory(inbox());
    }

    // Saves the settings a receiver needs to join. Passing a token other than the relay's own
    // makes the relay reject the receiver.
    void configure(const std::string& url, const std::string& token = relayToken) {
        setPreference("relayURL", url);
        setPreference("deviceID", "test-desk");
        setSecret("pairingCode", pairingCode);
        setSecret("relayToken", token);
    }

    // Calls the config command inside the test process, so the value is stored the way a user's
    // would be. The -1 stands where setSecret() passes a descriptor to read from, as a preference
    // arrives in the arguments.
    void setPreference(const std::string& key, const std::string& value) {
        std::ostringstream out;
        std::ostringstream err;
        const std::vector<std::string> arguments = {"set", key, value};
        ASSERT_EQ(runConfigCommand(arguments, out, err, -1), 0) << err.str();
    }

    // The secret travels through a pipe and not in the arguments. It is written in full before
    // anyone reads, so it has to fit into the pipe's buffer, which these short values do.
    void setSecret(const std::string& key, const std::string& value) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], value.data(), value.size()), ssize_t(value.size()));
        // Closing the write end gives the command its end of input; otherwise a read up to the end
        // would wait forever.
        close(ends[1]);
        std::ostringstream out;
        std::ostringstream err;
        const std::vector<std::string> arguments = {"set-secret", key};
        EXPECT_EQ(runConfigCommand(arguments, out, err, ends[0]), 0) << err.str();
        close(ends[0]);
    }

    std::filesystem::path inbox() const { return m_home.path() / "inbox"; }

    /// Publishes each payload (encrypted with its pairing code) from a device of the room and
    /// waits for each acknowledgement.
    /// Runs `receive --clipboard --json`, has `cases` (items and what the clipboard then holds,
    /// by type) published to it one after another, and checks after each that `paste` (a type's
    /// bytes, nothing when it cannot) reads every form the item carries; the X11 selection's own
    /// targets only where `paste` reads X11.
    template <class Cases, class Paste>
    void expectItemsOnTheClipboard(const Cases& cases, Paste paste) {
        RelayServer relay({.token = relayToken});
        configure(relay.url());
        ChildProcess receiver({"receive", "--clipboard", "--json", "--out", inbox().string()});
        ASSERT_TRUE(receiver.waitForOutput(R"({"event":"connected")")) << receiver.err;
        // A test that pastes through X11 clears WAYLAND_DISPLAY first, so its absence tells which
        // kind of `paste` was given.
        const bool x11 = std::getenv("WAYLAND_DISPLAY") == nullptr;
        // A running total, because waitForOutput counts from the start of the child's output. With
        // the cases of clipboardCases() it goes 1, 3, 4, 5, 6, as the html case adds two.
        std::size_t items = 0;
        for (const auto& [name, payload, expected] : cases) {
            publish(relay.url(), {{payload, pairingCode}});
            // HTML comes as two items (its text, the saved page).
            items += std::string(name) == "html" ? 2 : 1;
            ASSERT_TRUE(receiver.waitForOutput(R"({"event":"item")", items))
                << name << receiver.err;
            for (const auto& [type, bytes] : expected) {
                // X11 target names such as UTF8_STRING have no slash, while MIME types do, so this
                // leaves out only the former under Wayland.
                if (!x11 && type.find('/') == std::string::npos) continue;
                // The receiver hands the item to its clipboard a moment after reporting it.
                std::optional<std::string> found;
                // Pastes until the bytes match, up to 50 times with 100 ms between, so for about
                // five seconds and the time the pastes take. The last result stays in `found`, and
                // a failure shows what was really there.
                for (int attempt = 0; attempt < 50 && (found = paste(type)) != bytes; ++attempt) {
                    std::this_thread::sleep_for(100ms);
                }
                EXPECT_EQ(found, bytes) << name << " as " << type;
            }
        }
        EXPECT_EQ(receiver.out.find(R"("clipboard":false)"), std::string::npos) << receiver.out;
        receiver.signal(SIGTERM);
        EXPECT_EQ(receiver.wait(), 0) << receiver.err;
    }

    // Connects as a sender of its own and returns once the relay has acknowledged the last
    // payload, so a test may then rely on the relay having taken them all.
    void publish(const std::string& url,
                 const std::vector<std::pair<ClipboardPayload, std::string>>& payloads) {
        asio::io_context io;
        // The room comes from the common pairing code even when a payload is encrypted with
        // another one. Such an envelope still reaches the receiver, which then cannot decrypt it.
        RelayClient client(io.get_executor(),
                           {url, relayToken, QuintarrowCrypto::deriveRoomID(pairingCode),
                            "test-sender", "Sender", 50, 400});
        // With use_future an exception in the coroutine is kept in `done` and thrown again by
        // get(), so a broken stream fails the test.
        auto done = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto events = client.events();
                bool connected = false;
                std::size_t next = 0;
                std::string waitingFor;
                // At most one envelope is under way at a time, and waitingFor holds its id. With
                // two payloads, Connected sends the first, its acknowledgement clears the id and
                // sends the second in the same turn, and the second acknowledgement ends the loop.
                while (next < payloads.size() || !waitingFor.empty()) {
                    auto event = co_await events->next();
                    if (!event) throw std::runtime_error("the sender's stream ended");
                    if (std::holds_alternative<relay_event::Connected>(*event)) connected = true;
                    if (const auto* ack = std::get_if<relay_event::Acknowledged>(&*event)) {
                        // An acknowledgement with another id is passed over, so it cannot release
                        // the next payload too early.
                        if (ack->id == waitingFor) waitingFor.clear();
                    }
                    if (connected && waitingFor.empty() && next < payloads.size()) {
                        const auto& [payload, code] = payloads[next++];
                        auto envelope = QuintarrowCrypto::encrypt(
                            payload, code, "test-sender", 1, 1700000000000, std::nullopt,
                            boost::uuids::random_generator()());
                        waitingFor = envelope.id;
                        co_await client.send(envelope);
                    }
                }
                client.disconnect();
            },
            asio::use_future);
        io.run_for(60s);
        // If the 60 seconds ran out, the coroutine is still suspended and nothing drives the
        // io_context any more, so get() would block forever. Asking with no waiting time turns
        // that into a failure.
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "publishing did not finish";
        done.get();
    }

    // Declared first because the initialisers below use its path. It is also destroyed last, after
    // the variables that point into it.
    test::TemporaryFolder m_home;
    test::ScopedEnvironmentVariable m_storeChoice{
        "QUINTARROW_SECRET_STORE", "file:" + (m_home.path() / "secrets.json").string()};
    test::ScopedEnvironmentVariable m_info{"QUINTARROW_INFO",
                                           (m_home.path() / "Info.json").string()};
    // The receivers that one test starts share this state folder, while another test gets a fresh
    // one. What a receiver remembers over a restart and the refusal of a second receiver both
    // depend on that.
    test::ScopedEnvironmentVariable m_state{"XDG_STATE_HOME", (m_home.path() / "state").string()};
};

// The size is that of the plain bytes, not of their base64url form. Tests change one of the two
// afterwards to get an entry that contradicts itself.
PortableClipboardEntry fileEntry(const std::string& name, const std::string& content) {
    return PortableClipboardEntry::file(name, base64url(content),
                                        static_cast<std::int64_t>(content.size()));
}

ClipboardPayload withFiles(std::vector<PortableClipboardEntry> files) {
    ClipboardPayload payload;
    payload.files = std::move(files);
    return payload;
}

// One way to reach the relay; `secure` chooses wss with a certificate, otherwise plain ws is used.
struct Transport {
    const char* name;
    bool secure;
};

// GoogleTest finds this through the namespace of Transport and prints the name. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

class ReceiveOverTransport : public ReceiveCommandTest,
                             public ::testing::WithParamInterface<Transport> {};

/// Everything a sender may put in the room: what can be used is printed or saved, what cannot
/// is reported, and receiving goes on to the end.
TEST_P(ReceiveOverTransport, PrintsSavesAndRefusesWhileGoingOn) {
    // Both are empty for plain ws. They are declared before the relay and the receiver, and so
    // outlive them.
    std::optional<test::TestCertificates> certificates;
    std::optional<test::ScopedEnvironmentVariable> trust;
    RelayServerOptions options{.token = relayToken};
    if (GetParam().secure) {
        certificates.emplace();
        // OpenSSL takes its trusted authorities from this variable. It has to be set before the
        // receiver starts, and the sender in this process connects to the same wss address.
        trust.emplace("SSL_CERT_FILE", certificates->authority().string());
        options.certificateFile = certificates->trusted.certificate;
        options.keyFile = certificates->trusted.key;
    }
    RelayServer relay(options);
    const std::string url = (GetParam().secure ? "wss://localhost:" : "ws://127.0.0.1:") +
                            std::to_string(relay.port()) + "/";
    configure(url);

    // The length is given because the data holds a zero byte, where a plain literal would be cut
    // to "report". Six letters and four more bytes make 10.
    const std::string firstBytes("report\0\x01\xff\n", 10);
    const std::string secondBytes = "a second report";
    ClipboardPayload link{
        .text = "https://example.com/a?b=1",
        .bookmark = ClipboardBookmark{"Example page", "https://example.com/a?b=1"}};
    ClipboardPayload html{.text = "Bold move", .html = "<b>Bold</b> move"};
    auto wrongSize = fileEntry("short.txt", "abc");
    // The content still decodes to 3 bytes, so the announced size and the real one disagree.
    wrongSize.size = 99;
    auto notBase64 = fileEntry("bad.txt", "abc");
    notBase64.content = "!!!!";

    // Eight envelopes are published below, and the receiver ends by itself after the eighth. The
    // three it refuses count as well; otherwise it would go on waiting until wait() killed it.
    ChildProcess receiver({"receive", "--out", inbox().string(), "--count", "8"});
    ASSERT_TRUE(receiver.waitForOutput("Connected to the relay; waiting for items.\n"))
        << receiver.out << receiver.err;
    // The third payload names a path outside the folder and must be saved under its last part,
    // report.txt. That takes the name the fourth one asks for, so the fourth becomes "report
    // (1).txt". The fifth is encrypted for another pairing code but sent into this room.
    publish(url, {
                     {ClipboardPayload{.text = "hello\nworld \x1b[31m"}, pairingCode},
                     {link, pairingCode},
                     {withFiles({fileEntry("../../etc/report.txt", firstBytes)}), pairingCode},
                     {withFiles({fileEntry("report.txt", secondBytes)}), pairingCode},
                     {ClipboardPayload{.text = "for another room"}, "another pairing code"},
                     {withFiles({wrongSize}), pairingCode},
                     {withFiles({notBase64}), pairingCode},
                     {html, pairingCode},
                 });
    EXPECT_EQ(receiver.wait(), 0) << receiver.err;

    const std::string folder = inbox().string();
    // The whole output is compared, so an extra line would fail too. The line break and the escape
    // character of the first text are printed as visible escapes, which keeps the item on one
    // line. The last payload gives two lines: its text and the page saved from its HTML.
    EXPECT_EQ(receiver.out,
              "Connected to the relay; waiting for items.\n"
              "text: hello\\nworld \\x1b[31m\n"
              "link: https://example.com/a?b=1 (Example page)\n"
              "file: " +
                  folder +
                  "/report.txt\n"
                  "file: " +
                  folder +
                  "/report (1).txt\n"
                  "text: Bold move\n"
                  "html: " +
                  folder + "/shared.html\n");
    EXPECT_EQ(readFile(inbox() / "report.txt"), firstBytes);
    EXPECT_EQ(readFile(inbox() / "report (1).txt"), secondBytes);
    EXPECT_EQ(readFile(inbox() / "shared.html"), "<b>Bold</b> move");
    // Three files and no more, so a refused file leaves nothing behind, not even an empty or
    // partial one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inbox()),
                            std::filesystem::directory_iterator()),
              3);
    EXPECT_NE(receiver.err.find("Refused an item from test-sender: The clipboard item could not "
                                "be decrypted with this pairing code.\n"),
              std::string::npos)
        << receiver.err;
    EXPECT_NE(receiver.err.find("Refused the file short.txt from test-sender: its content is 3 "
                                "bytes, not the 99 it announces.\n"),
              std::string::npos)
        << receiver.err;
    EXPECT_NE(receiver.err.find("Refused the file bad.txt from test-sender: its content is not "
                                "valid base64url.\n"),
              std::string::npos)
        << receiver.err;
    EXPECT_EQ((receiver.out + receiver.err).find(relayToken), std::string::npos);
}

// The last argument names the cases ws and wss in the test names, where GoogleTest would otherwise
// number them.
INSTANTIATE_TEST_SUITE_P(Transports, ReceiveOverTransport,
                         ::testing::Values(Transport{"ws", false}, Transport{"wss", true}),
                         [](const auto& parameter) { return std::string(parameter.param.name); });

TEST_F(ReceiveCommandTest, SigtermEndsItWithStatusZero) {
    RelayServer relay({.token = relayToken});
    configure(relay.url());
    ChildProcess receiver({"receive", "--out", inbox().string()});
    // The signal waits for this line because SIGTERM, before a program handles it, ends the
    // process at once, and wait() would then give -1 and not 0.
    ASSERT_TRUE(receiver.waitForOutput("waiting for items.\n")) << receiver.err;
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err;
}

TEST_F(ReceiveCommandTest, ASecondReceiverOnTheSameStateFolderRefusesToStart) {
    RelayServer relay({.token = relayToken});
    configure(relay.url());
    ChildProcess first({"receive", "--out", inbox().string()});
    ASSERT_TRUE(first.waitForOutput("waiting for items.\n")) << first.err;
    // Inherits the same XDG_STATE_HOME as the first, which is still running. It has to end on its
    // own with status 1, without disturbing the first, which is checked afterwards.
    ChildProcess second({"receive", "--out", inbox().string()});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.err.find("Another quintarrow receive is running with the state folder"),
              std::string::npos)
        << second.err;
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0) << first.err;
    // Once the first has ended, a receiver starts again.
    ChildProcess again({"receive", "--out", inbox().string()});
    EXPECT_TRUE(again.waitForOutput("waiting for items.\n")) << again.err;
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.err;
}

TEST_F(ReceiveCommandTest, ARejectedTokenEndsItWithStatusOneAndTheReason) {
    RelayServer relay({.token = relayToken});
    // The relay knows only relayToken, so it turns this receiver away. A rejected token has to end
    // the program; if it kept trying, wait() would kill it and return -1.
    configure(relay.url(), "not-the-token");
    ChildProcess receiver({"receive", "--out", inbox().string()});
    EXPECT_EQ(receiver.wait(), 1);
    EXPECT_NE(receiver.err.find(
                  "quintarrow receive: the relay ended the connection: The relay rejected the "
                  "relay token.\n"),
              std::string::npos)
        << receiver.err;
    // The message gives the reason but must not repeat the secret that was rejected.
    EXPECT_EQ(receiver.err.find("not-the-token"), std::string::npos);
}

TEST_F(ReceiveCommandTest, WithoutSettingsItSaysSoAndEndsWithStatusOne) {
    // configure() is deliberately left out. The fixture's environment still points to the empty
    // throwaway configuration, so the settings of whoever runs the tests play no part.
    ChildProcess receiver({"receive"});
    EXPECT_EQ(receiver.wait(), 1);
    EXPECT_EQ(receiver.err,
              "quintarrow receive: The pairing code and relay settings are missing or unusable; "
              "save them with 'quintarrow config' (see 'quintarrow config show').\n");
    EXPECT_EQ(receiver.out, "");
}

TEST_F(ReceiveCommandTest, AMissingFolderIsRefusedBeforeConnecting) {
    RelayServer relay({.token = relayToken});
    configure(relay.url());
    ChildProcess receiver({"receive", "--out", (inbox() / "missing").string()});
    EXPECT_EQ(receiver.wait(), 1);
    EXPECT_NE(receiver.err.find("Cannot use the folder " + (inbox() / "missing").string() +
                                ": No such file or directory"),
              std::string::npos)
        << receiver.err;
    // No join reached the relay, which shows that the folder is checked before the network is
    // used.
    EXPECT_EQ(relay.counts().joins, 0u);
}

/// What cannot come through the relay service (it refuses unreadable envelopes) but may
/// come from another relay.
TEST_F(ReceiveCommandTest, AnUnreadableMessageIsReportedAndNotCounted) {
    // Drives Receiver and ReceiveReport in this process, so the events can be made by hand without
    // a relay that would send them.
    std::ostringstream out;
    std::ostringstream err;
    // The receiver gets the folder as an open descriptor as well as a path. The descriptor stays
    // with the test, which closes it after the last use.
    const int folder = open(inbox().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    Receiver receiver(pairingCode, folder, inbox());
    ReceiveReport report(out, err, false, inbox());
    // No receipt: not an item handled, so not counted.
    RelayEvent notice = relay_event::Notice{"The relay sent a message that could not be read."};
    EXPECT_FALSE(receiver.handle(notice));
    report.report(notice);
    EXPECT_EQ(err.str(), "Refused: The relay sent a message that could not be read.\n");
    RelayEvent failed = relay_event::Failed{"Room full."};
    // A failure is not an item either, so there is no receipt. The report keeps its text, which
    // reportEnded() then gives as the reason for the end.
    EXPECT_FALSE(receiver.handle(failed));
    report.report(failed);
    EXPECT_EQ(report.lastFailure(), "Room full.");
    report.reportEnded();
    // The stream collects everything written so far, so the first line appears again and the order
    // of the three is checked too.
    EXPECT_EQ(err.str(),
              "Refused: The relay sent a message that could not be read.\n"
              "The relay reported: Room full.\n"
              "quintarrow receive: the relay ended the connection: Room full.\n");
    EXPECT_EQ(out.str(), "");
    close(folder);
}

// Gives the bytes as a scripted relay can send them. Each call draws a new random id, so two calls
// make two different items, while sending the same bytes twice makes a repeat.
std::vector<std::uint8_t> envelopeBytes(const ClipboardPayload& payload) {
    return QuintarrowCrypto::encrypt(payload, pairingCode, "test-sender", 1, 1700000000000,
                                     std::nullopt, boost::uuids::random_generator()())
        .binary();
}

/// The `--json` lines of `text`, parsed.
std::vector<boost::json::object> jsonLines(const std::string& text) {
    // A line that is not JSON, or not an object, throws and fails the test. That also checks that
    // --json prints nothing else on standard output.
    std::vector<boost::json::object> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(boost::json::parse(line).as_object());
    return lines;
}

std::vector<std::string> eventNames(const std::vector<boost::json::object>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) names.emplace_back(line.at("event").as_string());
    return names;
}

TEST_F(ReceiveCommandTest, ARelayThatNeverAnswersTheCloseIsLeftAndSigtermStillEndsIt) {
    test::ScriptedRelayServer relay({.invalidFrame = true});
    configure(relay.url());
    // Waiting for a second "connected" proves that the receiver gave up on the first broken close
    // and connected anew, not only that it noticed the trouble.
    ChildProcess receiver({"receive", "--json", "--out", inbox().string()});
    // Each connection ends in the same broken close; the receiver must get past every one.
    ASSERT_TRUE(receiver.waitForOutput(R"({"event":"connected")", 2))
        << receiver.out << receiver.err;
    EXPECT_GE(relay.connections(), 2u);
    EXPECT_NE(receiver.out.find(R"({"event":"disconnected")"), std::string::npos);
    EXPECT_NE(receiver.out.find(R"({"event":"reconnecting","attempt":1)"), std::string::npos);

    const auto signalled = std::chrono::steady_clock::now();
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err;
    // SIGTERM must not have to wait for the relay's answer to a close or for the next attempt to
    // connect, so the end has to come within two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
}

/// The relay replays an envelope, drops the connection and delivers it again; then the
/// receiver is started anew: the file is saved once, and every repeat is seen as one.
TEST_F(ReceiveCommandTest, AnItemDeliveredAgainIsHandledOnceAlsoAfterARestart) {
    const auto envelope = envelopeBytes(withFiles({fileEntry("doc.txt", "only once")}));
    // The relay object outlives both runs, so its one dropped connection falls in the first run
    // and the second run sees a steady one.
    test::ScriptedRelayServer relay(
        {.messages = {envelope, envelope, envelope}, .dropFirstConnection = true});
    configure(relay.url());
    for (const std::size_t run : {1, 2}) {
        ChildProcess receiver({"receive", "--json", "--out", inbox().string()});
        // In the first run the first connection brings the item and 2 repeats, and the second
        // connection 3 more repeats, which makes 5. The restarted receiver knows the item from its
        // state folder, so all 3 deliveries are repeats.
        const std::size_t repeats = run == 1 ? 5 : 3;
        ASSERT_TRUE(receiver.waitForOutput(R"({"event":"duplicate")", repeats))
            << receiver.out << receiver.err;
        receiver.signal(SIGTERM);
        EXPECT_EQ(receiver.wait(), 0) << receiver.err;

        const auto lines = jsonLines(receiver.out);
        std::vector<std::string> expected;
        if (run == 1) {
            expected = {"connected",    "item",      "duplicate", "duplicate", "disconnected",
                        "reconnecting", "connected", "duplicate", "duplicate", "duplicate"};
        } else {
            expected = {"connected", "duplicate", "duplicate", "duplicate"};
        }
        EXPECT_EQ(eventNames(lines), expected) << receiver.out;
        // The size is checked first because a failed EXPECT does not stop the test, and the lines
        // are indexed below.
        if (run == 1 && lines.size() > 1) {
            EXPECT_EQ(lines[0].at("peers"),
                      boost::json::parse(R"([{"id":"test-sender","name":"Test phone"}])"));
            const auto& item = lines[1];
            EXPECT_EQ(item.at("kind"), "file");
            EXPECT_EQ(item.at("name"), "doc.txt");
            EXPECT_EQ(item.at("size"), 9);
            EXPECT_EQ(item.at("path").as_string(), (inbox() / "doc.txt").string());
            EXPECT_EQ(item.at("sender"),
                      boost::json::parse(R"({"id":"test-sender","name":"Test phone"})"));
            // The repeat is reported under the id of the item it repeats, so a reader of the JSON
            // can match the two.
            EXPECT_EQ(item.at("id"), lines[2].at("id"));
        }
    }
    EXPECT_EQ(readFile(inbox() / "doc.txt"), "only once");
    // One entry in the folder means that no "doc (1).txt" was written for a repeat.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inbox()),
                            std::filesystem::directory_iterator()),
              1);
}

/// A receiver that comes back, after a lost connection or a restart, downloads only the items it
/// has not had, not the whole room again.
TEST_F(ReceiveCommandTest, AReceiverThatComesBackDownloadsOnlyWhatItHasNotHad) {
    RelayServer relay({.token = relayToken});
    // Only the receiver goes through this proxy. Payloads are published straight to the relay, so
    // downloaded() counts what the receiver fetched and nothing of the sender's traffic.
    test::TcpProxy network({relay.port()});
    configure("ws://127.0.0.1:" + std::to_string(network.port()) + "/");
    constexpr std::size_t itemBytes = 64 * 1024;
    auto texts = [&](std::size_t count, char letter) {
        std::vector<std::pair<ClipboardPayload, std::string>> payloads;
        for (std::size_t i = 0; i < count; ++i) {
            // The number at the end makes the texts of one batch differ from each other; the
            // letter tells the batches apart.
            payloads.push_back(
                {ClipboardPayload{.text = std::string(itemBytes, letter) + std::to_string(i)},
                 pairingCode});
        }
        return payloads;
    };
    publish(relay.url(), texts(20, 'a'));

    ChildProcess receiver({"receive", "--json", "--out", inbox().string()});
    ASSERT_TRUE(receiver.waitForOutput(R"({"event":"item")", 20)) << receiver.err;
    const std::uint64_t room = network.downloaded();
    // Twenty items of 65,536 bytes are 1,310,720 bytes. This shows that the proxy really counts
    // the traffic, without which the upper limits below would prove nothing.
    EXPECT_GT(room, 20 * itemBytes);

    network.cutAll();
    ASSERT_TRUE(receiver.waitForOutput(R"({"event":"connected")", 2)) << receiver.out;
    publish(relay.url(), texts(1, 'b'));
    ASSERT_TRUE(receiver.waitForOutput(R"({"event":"item")", 21)) << receiver.out;
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err;
    // One new item was sent since the first count, so less than 131,072 bytes may be added. That
    // leaves room for encryption and framing but is far below the whole room.
    EXPECT_LT(network.downloaded() - room, 2 * itemBytes);

    // Published while no receiver runs, so the restarted one has to learn from its saved state
    // what to ask for.
    publish(relay.url(), texts(1, 'c'));
    const std::uint64_t beforeRestart = network.downloaded();
    ChildProcess restarted({"receive", "--json", "--out", inbox().string()});
    ASSERT_TRUE(restarted.waitForOutput(R"({"event":"item")")) << restarted.err;
    restarted.signal(SIGTERM);
    EXPECT_EQ(restarted.wait(), 0) << restarted.err;
    EXPECT_LT(network.downloaded() - beforeRestart, 2 * itemBytes);
    // A receiver that fetched old items and threw them away would print duplicates. None may
    // appear, so the old items were not sent at all.
    EXPECT_EQ(ChildProcess::occurrences(receiver.out + restarted.out, R"("duplicate")"), 0u)
        << receiver.out << restarted.out;
    EXPECT_NE(restarted.out.find(std::string(itemBytes, 'c')), std::string::npos);
}

/// A message that is not an envelope still counts as an item handled (refused).
TEST_F(ReceiveCommandTest, CountIncludesWhatIsRefusedAsUnreadable) {
    const std::vector<std::uint8_t> garbage{'Q', 'T', 'E', '1', 0, 0, 0, 99};
    test::ScriptedRelayServer relay(
        {.messages = {garbage, envelopeBytes(ClipboardPayload{.text = "after it"})}});
    configure(relay.url());
    // The limit of 2 is reached by the unreadable message and the text together. If the first did
    // not count, the receiver would wait for another item and be killed.
    ChildProcess receiver({"receive", "--json", "--count", "2", "--out", inbox().string()});
    EXPECT_EQ(receiver.wait(), 0) << receiver.err;
    const auto lines = jsonLines(receiver.out);
    EXPECT_EQ(eventNames(lines), (std::vector<std::string>{"connected", "refused", "item"}))
        << receiver.out;
    if (lines.size() == 3) {
        EXPECT_EQ(lines[1].at("reason"), "The relay sent an envelope that could not be read.");
        EXPECT_EQ(lines[2].at("kind"), "text");
        EXPECT_EQ(lines[2].at("text"), "after it");
    }
}

/// A large envelope and small messages after it, sent as single frames and in frames of every
/// size down to ones that cut the envelope's header: each arrives whole, the file byte for byte.
TEST_F(ReceiveCommandTest, ALargeFileAndTheMessagesAfterItArriveWholeInAnyFraming) {
    struct Case {
        std::size_t frameBytes;
        std::size_t fileBytes;
    };
    // A frameBytes of 0 sends each message as a single frame. The case with 8-byte frames uses a
    // smaller file: 40,000 bytes need at least 5,000 frames, where 3 MiB would need 393,216.
    for (const Case& c : {Case{0, 3 << 20}, Case{4096, 3 << 20}, Case{8, 40000}}) {
        SCOPED_TRACE(c.frameBytes);
        std::string content(c.fileBytes, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) {
            // Makes the bytes depend on their position, so a lost, repeated or shifted piece
            // changes the content. The first three are 0, 187 and 119; a file of equal bytes would
            // hide a mistake in the order.
            content[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        const std::vector<std::uint8_t> notAnEnvelope{'Q', 'T', 'E', '2', 0, 0, 0, 0, 1};
        // The message that has to be refused stands between two good texts. The last text arrives
        // only if the receiver finds the start of the next message after a refusal.
        test::ScriptedRelayServer relay(
            {.messages = {envelopeBytes(withFiles({fileEntry("large.bin", content)})),
                          envelopeBytes(ClipboardPayload{.text = "after it"}), notAnEnvelope,
                          envelopeBytes(ClipboardPayload{.text = "and after that"})},
             .frameBytes = c.frameBytes});
        configure(relay.url());
        // A folder for each case, so that the file keeps the name large.bin and is not numbered
        // after the one before it.
        const auto folder = inbox() / std::to_string(c.frameBytes);
        std::filesystem::create_directory(folder);
        ChildProcess receiver({"receive", "--json", "--count", "4", "--out", folder.string()});
        EXPECT_EQ(receiver.wait(), 0) << receiver.err;
        const auto lines = jsonLines(receiver.out);
        EXPECT_EQ(eventNames(lines),
                  (std::vector<std::string>{"connected", "item", "item", "refused", "item"}))
            << receiver.out;
        if (lines.size() == 5) {
            EXPECT_EQ(lines[1].at("size"), c.fileBytes);
            EXPECT_EQ(lines[2].at("text"), "after it");
            EXPECT_EQ(lines[4].at("text"), "and after that");
        }
        // Compared inside EXPECT_TRUE, so a failure does not print megabytes of binary data.
        EXPECT_TRUE(readFile(folder / "large.bin") == content);
    }
}

/// An item received and what the clipboard then holds, by type.
struct ClipboardCase {
    // `expected` pairs a type with the exact bytes a paste of it must give. It lists what is
    // checked, not everything that may be offered.
    const char* name;
    ClipboardPayload payload;
    std::vector<std::pair<std::string, std::string>> expected;
};

/// Text, HTML, an image, a link and a file, with what each puts on the clipboard; the X11
/// selection's own UTF8_STRING beside the MIME types.
std::vector<ClipboardCase> clipboardCases(const std::filesystem::path& inbox) {
    // The length is needed because the data holds zero bytes; without it the string would end
    // after 8 bytes. The 19 takes in the literal's closing zero too.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x01", 19);
    // This is where the receiver saves the file, provided the inbox holds no notes.txt yet;
    // otherwise the name would be numbered and the URL would differ.
    const std::string fileURL = "file://" + (inbox / "notes.txt").string() + "\r\n";
    return {
        {"text",
         {.text = "plain ünïcode\nline"},
         {{"text/plain;charset=utf-8", "plain ünïcode\nline"},
          {"UTF8_STRING", "plain ünïcode\nline"}}},
        {"html",
         {.text = "Bold move", .html = "<b>Bold</b> move"},
         {{"text/html", "<b>Bold</b> move"}, {"text/plain;charset=utf-8", "Bold move"}}},
        {"image", {.png = base64url(png)}, {{"image/png", png}}},
        {"link",
         {.text = "https://example.com/a?b=1",
          .bookmark = ClipboardBookmark{"Example", "https://example.com/a?b=1"}},
         {{"text/uri-list", "https://example.com/a?b=1\r\n"},
          {"text/plain;charset=utf-8", "https://example.com/a?b=1"}}},
        {"file", withFiles({fileEntry("notes.txt", "n")}), {{"text/uri-list", fileURL}}},
    };
}

/// Text, HTML, an image, a link and a file, each received while `receive --clipboard` runs on
/// an X server of its own, are on the clipboard in each form, read back with xclip.
TEST_F(ReceiveCommandTest, ItemsGoOnTheClipboardInEveryFormTheyCarry) {
    test::VirtualDisplay display;
    test::ScopedEnvironmentVariable x11("DISPLAY", display.name());
    // Has to be cleared before the receiver starts, or it could use the Wayland session of the
    // machine. expectItemsOnTheClipboard() also takes its absence as the sign for X11.
    test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", std::nullopt);
    expectItemsOnTheClipboard(clipboardCases(inbox()), [&](const std::string& type) {
        return std::optional(display.clipboard(type));
    });
}

/// On the desktops people use, with no window of the receiver: each form of each item is
/// pasteable by a Wayland program, item after item (data-control on sway and KWin, XWayland on
/// GNOME's Mutter).
class ReceiveOnCompositorTest : public ReceiveCommandTest,
                                public testing::WithParamInterface<test::HeadlessCompositor::Kind> {
};

TEST_P(ReceiveOnCompositorTest, ItemsArePasteableInEveryFormTheyCarry) {
    const test::HeadlessCompositor compositor(GetParam());
    // Built on the compositor, so it comes after it and is destroyed before it. It has to live
    // while the receiver runs and the pastes are made.
    const test::CompositorClient client(compositor);
    expectItemsOnTheClipboard(clipboardCases(inbox()),
                              [&](const std::string& type) { return compositor.paste(type); });
}

INSTANTIATE_TEST_SUITE_P(Compositors, ReceiveOnCompositorTest,
                         testing::Values(test::HeadlessCompositor::Kind::sway,
                                         test::HeadlessCompositor::Kind::kwin,
                                         test::HeadlessCompositor::Kind::mutter),
                         test::compositorName);

/// Where nothing reaches the clipboard (a compositor without data-control, no XWayland), each
/// item is received and says that it is not on the clipboard, and why, in JSON and in lines.
TEST_F(ReceiveCommandTest, WhereNothingReachesTheClipboardEachItemSaysSo) {
    const test::HeadlessCompositor compositor(test::HeadlessCompositor::Kind::mutter);
    const test::CompositorClient client(compositor);
    // Under Mutter the clipboard is reached through XWayland, so without DISPLAY no way is left.
    // It has to be gone before the receiver inherits the environment.
    const test::ScopedEnvironmentVariable noX11("DISPLAY", std::nullopt);
    RelayServer relay({.token = relayToken});
    configure(relay.url());
    const std::string reason =
        "the Wayland compositor offers no data-control, and no X11 display (XWayland) is set in "
        "DISPLAY";
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "lines");
        std::vector<std::string> arguments{"receive", "--clipboard", "--out", inbox().string()};
        if (json) arguments.push_back("--json");
        ChildProcess receiver(arguments);
        ASSERT_TRUE(receiver.waitForOutput(json ? R"({"event":"connected")" : "waiting for items."))
            << receiver.err;
        EXPECT_NE(receiver.err.find(
                      "items cannot be put on the clipboard on this desktop: " + reason + "."),
                  std::string::npos)
            << receiver.err;
        // The texts differ, so the output of the second run cannot be mistaken for the first item
        // coming again from the relay, which both runs share.
        publish(relay.url(), {{ClipboardPayload{.text = json ? "one" : "two"}, pairingCode}});
        if (json) {
            ASSERT_TRUE(receiver.waitForOutput(R"("clipboard":false)")) << receiver.err;
            // The search text ends with the closing quote and brace, so the message has to be the
            // last field of its line and must end right after the reason.
            EXPECT_NE(
                receiver.out.find(R"("message":"Not put on the clipboard: )" + reason + R"(."})"),
                std::string::npos)
                << receiver.out;
            EXPECT_NE(receiver.out.find(R"({"event":"item")"), std::string::npos);
        } else {
            const std::string line =
                "the item from test-sender was received but not put on the clipboard: " + reason +
                ".";
            // The line goes to standard error, which waitForOutput() does not search, hence the
            // condition of its own.
            ASSERT_TRUE(receiver.waitUntil([&] {
                return receiver.err.find(line) != std::string::npos;
            })) << receiver.err;
            EXPECT_NE(receiver.out.find("text: two"), std::string::npos);
        }
        receiver.signal(SIGTERM);
        EXPECT_EQ(receiver.wait(), 0) << receiver.err;
    }
}

/// `quintarrow` starts without Qt: the relay and a receive into a folder never load it, and a
/// receive with --clipboard or --notify becomes the program with Qt in the same process, which
/// still answers its parent (the clipboard and notification cases show it working there).
TEST_F(ReceiveCommandTest, OnlyAReceiveForTheDesktopRunsWithQt) {
    test::VirtualDisplay display;
    test::ScopedEnvironmentVariable x11("DISPLAY", display.name());
    test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", std::nullopt);
    RelayServer relay({.token = relayToken});
    configure(relay.url());
    std::ofstream(m_home.path() / "tokens") << "token\n";
    const std::string folder = inbox().string();
    // `ready` is the text that shows the program has started, and `qt` says whether it should have
    // become the desktop program. Port 0 lets the system choose a free port for the relay.
    const struct {
        std::vector<std::string> arguments;
        std::string ready;
        bool qt;
    } cases[] = {
        {{"relay", "--listen", "127.0.0.1:0", "--token-file", (m_home.path() / "tokens").string()},
         "listening on ",
         false},
        {{"receive", "--out", folder}, "waiting for items.", false},
        {{"receive", "--clipboard", "--out", folder}, "waiting for items.", true},
        {{"receive", "--notify", "--out", folder}, "waiting for items.", true},
    };
    for (const auto& [arguments, ready, qt] : cases) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        ChildProcess child(arguments);
        ASSERT_TRUE(child.waitUntil([&] {
            // Searches both streams, so the table need not say where each command prints its ready
            // text.
            return (child.out + child.err).find(ready) != std::string::npos;
        })) << child.err;
        // The process number is the one the test started, so finding the other program under it
        // shows an exec in place and not a second child. The libraries mapped into it confirm the
        // same.
        EXPECT_EQ(child.program().filename(), qt ? "quintarrow-desktop" : "quintarrow");
        EXPECT_EQ(child.mappings().find("libQt6") != std::string::npos, qt) << child.mappings();
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(), 0) << child.err;
    }
}

/// Copies of `quintarrow` and, unless `withCommands` is false, of the program with its commands
/// under `root`, placed relative to each other as in the build tree and as installed. Returns
/// the paths of both.
std::pair<std::filesystem::path, std::filesystem::path> copyPrograms(
    const std::filesystem::path& root, bool withCommands) {
    // Takes the path from one built program to the other and applies it again below `root`. For
    // example, with a/quintarrow and b/commands in the build, the copies are bin/quintarrow and
    // b/commands under `root`. `root` has to be fresh, as copy_file throws when the target exists.
    const std::filesystem::path built(QUINTARROW_PROGRAM);
    const std::filesystem::path front = root / "bin" / "quintarrow";
    const std::filesystem::path commands =
        (front.parent_path() /
         std::filesystem::relative(QUINTARROW_COMMANDS_PROGRAM, built.parent_path()))
            .lexically_normal();
    // The path is normalised as text alone, so it need not exist. That matters when the commands
    // are left out, and it lets tests compare the path with the one in an error message.
    std::filesystem::create_directories(front.parent_path());
    std::filesystem::copy_file(built, front);
    if (withCommands) {
        std::filesystem::create_directories(commands.parent_path());
        std::filesystem::copy_file(QUINTARROW_COMMANDS_PROGRAM, commands);
    }
    // The second path is returned even if nothing was copied there, as it is the one the error has
    // to name.
    return {front, commands};
}

/// Without the program with Qt beside the commands, a receive for the desktop says what is
/// missing before anything is received, and everything else still works.
TEST_F(ReceiveCommandTest, WithoutTheDesktopProgramADesktopReceiveSaysWhatIsMissing) {
    test::TemporaryFolder root;
    const auto [alone, commands] = copyPrograms(root.path(), true);
    for (const char* option : {"--clipboard", "--notify"}) {
        // Nothing is configured here, yet the whole error is about the missing program. The check
        // therefore comes before the settings are read, which would have given a different
        // message.
        ChildProcess receiver({"receive", option, "--out", inbox().string()}, alone.string());
        EXPECT_EQ(receiver.wait(), 1) << option;
        EXPECT_EQ(receiver.err, "quintarrow receive: " + std::string(option) + " needs " +
                                    (commands.parent_path() / "quintarrow-desktop").string() +
                                    ", which cannot be started: No such file or directory.\n");
    }
    ChildProcess version({"--version"}, alone.string());
    EXPECT_EQ(version.wait(), 0) << version.err;
    EXPECT_EQ(version.out, versionText("quintarrow"));
}

/// `quintarrow` answers --version, --help and a subcommand's --help by itself and hands every
/// other command line to the program with the commands: each gets the same answer, byte for
/// byte and with the same status, as from that program.
TEST(QuintarrowProgram, AnswersAsTheCommandsDo) {
    // The command lines should be ones that end by themselves. Two that kept running would both be
    // killed by wait(), and their equal -1 would look like agreement.
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"--help"},
        {"-h"},
        {"help"},
        {"--version"},
        {"frobnicate"},
        {"relay", "--help"},
        {"relay", "-h", "--help"},
        {"config", "--help"},
        {"config", "set-secret", "--help"},
        {"receive", "-h"},
        {"relay"},
        {"relay", "--help=yes"},
        {"relay", "--help", "--verbose"},
        {"receive", "--count", "0"},
        {"config", "set", "pairingCode", "quiet meadow 7"},
    };
    for (const auto& arguments : commandLines) {
        std::string commandLine = "quintarrow";
        for (const auto& argument : arguments) commandLine += " " + argument;
        SCOPED_TRACE(commandLine);
        ChildProcess front(arguments);
        ChildProcess commands(arguments, QUINTARROW_COMMANDS_PROGRAM);
        EXPECT_EQ(front.wait(), commands.wait());
        EXPECT_EQ(front.out, commands.out);
        EXPECT_EQ(front.err, commands.err);
    }
    // Comparing the two programs shows only that they agree. This ties the help to the texts in
    // the source, so both giving the same wrong answer would be noticed.
    const std::pair<std::string, const char*> helps[] = {
        {"relay", relayCommandHelp},
        {"config", configCommandHelp},
        {"receive", receiveCommandHelp},
    };
    for (const auto& [command, help] : helps) {
        ChildProcess front({command, "--help"});
        EXPECT_EQ(front.wait(), 0) << command;
        EXPECT_EQ(front.out, help) << command;
    }
}

/// --version and the answers to --help load none of the libraries of the commands (the dynamic
/// loader's trace names every library it loads); a command loads them, which shows that the
/// trace names them.
TEST(QuintarrowProgram, AnswersHelpWithoutLoadingTheLibrariesOfTheCommands) {
    // The dynamic loader of glibc writes this trace to standard error, which is why the lambda
    // below returns `err`. The variable has to be set before the child starts.
    test::ScopedEnvironmentVariable trace("LD_DEBUG", "libs");
    const auto loaded = [](const std::vector<std::string>& arguments) {
        ChildProcess child(arguments);
        child.wait();
        return child.err;
    };
    // Beginnings of names, searched for anywhere in the trace, so the version at the end of a
    // library's file name does not matter.
    const char* const libraries[] = {"libcrypto", "libssl",     "libicu",    "libboost", "libglib",
                                     "libsodium", "libhiredis", "libsecret", "libQt6"};
    const std::vector<std::string> answers[] = {
        {"--version"}, {"--help"}, {"relay", "--help"}, {"config", "--help"}, {"receive", "-h"}};
    for (const auto& arguments : answers) {
        const std::string loads = loaded(arguments);
        for (const char* library : libraries) {
            EXPECT_EQ(loads.find(library), std::string::npos) << arguments[0] << ": " << loads;
        }
    }
    // Neither the exit status nor the answer matters here, only that the trace names a library of
    // the commands.
    const std::string command = loaded({"relay", "--verbose"});
    EXPECT_NE(command.find("libcrypto"), std::string::npos) << command;
}

/// Without the program with the commands, `quintarrow` still answers --version and --help,
/// and a command says what is missing.
TEST(QuintarrowProgram, WithoutTheCommandsProgramACommandSaysWhatIsMissing) {
    test::TemporaryFolder root;
    // With false only the front program is copied, and `commands` is the place where it will look
    // in vain.
    const auto [alone, commands] = copyPrograms(root.path(), false);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, {"--help"}, {"relay", "--help"}}) {
        ChildProcess answer(arguments, alone.string());
        EXPECT_EQ(answer.wait(), 0) << arguments.back() << answer.err;
        EXPECT_NE(answer.out, "") << arguments.back();
    }
    // The token file is never reached, as the missing program is reported first. That error has to
    // name the subcommand and the full path.
    ChildProcess relay({"relay", "--listen", "127.0.0.1:0", "--token-file", "/t"}, alone.string());
    EXPECT_EQ(relay.wait(), 1);
    EXPECT_EQ(relay.err, "quintarrow relay: the command needs " + commands.string() +
                             ", which cannot be started: No such file or directory.\n");
}

TEST_F(ReceiveCommandTest, EachItemRaisesANotificationSayingWhatAndFromWhom) {
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so both
    // are locals that outlive it.
    int argc = 1;
    char name[] = "receive-test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    // A session bus of its own.
    test::NotificationBus bus;
    // The bus puts its address into the environment when it is built, so it has to exist before
    // the receiver starts and inherits it.
    const test::NotificationStandIn& standIn = bus.standIn;
    RelayServer relay({.token = relayToken});
    configure(relay.url());
    ChildProcess receiver({"receive", "--notify", "--out", inbox().string()});
    // Notify calls are answered only while this thread runs Qt's event loop, so the loop gets a
    // turn before each check. The pipes are polled for 50 ms instead of a second, because the
    // receiver's calls go unanswered while the thread waits there.
    auto serveUntil = [&](auto done) {
        return receiver.waitUntil(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                return done();
            },
            50);
    };
    ASSERT_TRUE(serveUntil([&] {
        return receiver.out.find("waiting for items.") != std::string::npos;
    })) << receiver.err;
    // This blocks the thread without running Qt's loop, so notifications raised meanwhile are
    // recorded only once serveUntil() runs below.
    publish(relay.url(), {{ClipboardPayload{.text = "see <b>this</b> & that"}, pairingCode},
                          {withFiles({fileEntry("report.pdf", "%PDF")}), pairingCode}});
    ASSERT_TRUE(serveUntil([&] { return standIn.calls.size() >= 2; })) << receiver.err;
    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait(), 0) << receiver.err;

    const auto& text = standIn.calls[0];
    // Notify takes eight arguments. The number is asserted before they are indexed: 0 is the
    // program's name, 3 the title and 4 the body.
    ASSERT_EQ(text.size(), 8);
    EXPECT_EQ(text[0].toString(), "Quintarrow");
    EXPECT_EQ(text[3].toString(), "From Sender");
    // A notification body may be read as markup, so the sender's tags have to arrive escaped and
    // be shown as written.
    EXPECT_EQ(text[4].toString(), "Text: see &lt;b&gt;this&lt;/b&gt; &amp; that");
    EXPECT_EQ(standIn.calls[1][4].toString(), "File: report.pdf");
}

TEST(ClipboardRepresentations, OffersEveryFormButNeverALocalFileTheSenderNamed) {
    using Offered = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        ReceivedItem item;
        Offered expected;
    };
    // The sender chose this link, and as text/uri-list it would paste as a file of the receiving
    // machine. It may therefore be offered as text only, although a web link is offered as a URI
    // too.
    ClipboardPayload fileLink{.text = "file:///etc/shadow",
                              .bookmark = ClipboardBookmark{"", "file:///etc/shadow"}};
    ClipboardPayload rich{.text = "t", .html = "<i>t</i>", .rtf = "{\\rtf1 t}"};
    // The order of the forms is compared too, with the rich ones before plain text. Files are
    // offered under the paths where they were saved, with a space written as %20. A file that was
    // not saved offers nothing.
    const std::vector<Case> cases = {
        {"FileLinkAsTextOnly",
         {.payload = fileLink},
         {{"text/plain;charset=utf-8", "file:///etc/shadow"},
          {"text/plain", "file:///etc/shadow"}}},
        {"RichText",
         {.payload = rich, .savedHtml = "/in/shared.html", .savedRtf = "/in/shared.rtf"},
         {{"text/html", "<i>t</i>"},
          {"text/rtf", "{\\rtf1 t}"},
          {"text/plain;charset=utf-8", "t"},
          {"text/plain", "t"}}},
        {"TwoFilesAsURIs",
         {.payload = withFiles({fileEntry("a b.txt", "1"), fileEntry("c.txt", "2")}),
          .savedFiles = {"/in/a b.txt", "/in/c.txt"}},
         {{"text/uri-list", "file:///in/a%20b.txt\r\nfile:///in/c.txt\r\n"}}},
        {"NothingSaved", {.payload = withFiles({fileEntry("a.txt", "1")})}, {}},
    };
    for (const auto& [name, item, expected] : cases) {
        EXPECT_EQ(clipboardRepresentations(item), expected) << name;
    }
}

TEST(NotificationText, SaysFromWhomAndWhatArrived) {
    // Longer than the 160 characters the text is cut to, so the result is 160 letters and an
    // ellipsis, and the é at the end falls away.
    const std::string longText(200, 'x');
    // The sender has an id but an empty name, so the title has to fall back on the id until a name
    // is set below.
    ReceivedItem item{.sender = {"phone-1", ""},
                      .payload = {.text = longText + "é"},
                      .savedFiles = {"/in/a.txt"},
                      .savedImage = "/in/shared-image.png"};
    EXPECT_EQ(
        notificationText(item),
        std::make_pair(std::string("From phone-1"), "Text: " + std::string(160, 'x') +
                                                        "…\nImage: shared-image.png\nFile: a.txt"));
    item.sender.name = "Phone";
    EXPECT_EQ(notificationText(item).first, "From Phone");
    // An item that is not on the clipboard never reads as if it were.
    EXPECT_EQ(notificationText({.payload = {.text = "t"}}, "the compositor took it back").second,
              "Text: t\nReceived, but not put on the clipboard: the compositor took it back.");
}

TEST(SaveWithoutOverwriting, NumbersNewFilesAndKeepsNamesInTheFolder) {
    test::TemporaryFolder folder;
    // The function works on an open folder and a bare name, so no path is put together from what a
    // sender wrote.
    const int fd = open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string bytes = "x";
    const auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::ofstream(folder.path() / "a.tar.gz") << "existing";
    // The number goes before the last extension only, which gives "a.tar (1).gz". The next call
    // finds that name taken as well and moves on to 2.
    EXPECT_EQ(saveWithoutOverwriting(fd, "a.tar.gz", span), "a.tar (1).gz");
    EXPECT_EQ(saveWithoutOverwriting(fd, "a.tar.gz", span), "a.tar (2).gz");
    EXPECT_EQ(readFile(folder.path() / "a.tar.gz"), "existing");
    EXPECT_EQ(saveWithoutOverwriting(fd, ".profile", span), ".profile");
    // A dot at the start does not begin an extension, so the number goes to the end and not in
    // front of the dot.
    EXPECT_EQ(saveWithoutOverwriting(fd, ".profile", span), ".profile (1)");
    // A link already in the folder is never followed.
    std::filesystem::create_symlink(folder.path() / "elsewhere", folder.path() / "linked");
    // The link points to a file that does not exist, yet its name counts as taken. Writing through
    // it would have created "elsewhere", which the next check rules out.
    EXPECT_EQ(saveWithoutOverwriting(fd, "linked", span), "linked (1)");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "elsewhere"));
    // Names that are empty, stand for a folder or contain a slash are refused here, not shortened.
    // A sender's path has to be cut down to its last part before this call.
    for (const std::string bad : {"", ".", "..", "../x", "a/b"}) {
        EXPECT_THROW(saveWithoutOverwriting(fd, bad, span), std::runtime_error) << bad;
    }
    close(fd);
}

TEST(PrintableLine, EscapesWhatCouldBreakTheLineOrSteerTheTerminal) {
    EXPECT_EQ(printableLine("plain text, ünïcode ✓"), "plain text, ünïcode ✓");
    // The backslash is doubled so that the output stays unambiguous: a real line break prints as
    // \n, and a backslash followed by n prints as \\n.
    EXPECT_EQ(printableLine("a\nb\r\tc\\d"), "a\\nb\\r\\tc\\\\d");
    EXPECT_EQ(printableLine("\x1b]0;title\x07"), "\\x1b]0;title\\x07");
    EXPECT_EQ(printableLine("\x7f"), "\\x7f");
    // These two bytes are U+009B in UTF-8, a single character that terminals may take as the start
    // of a control sequence. The literal is split because the 2 would otherwise be read as part of
    // the hexadecimal escape.
    EXPECT_EQ(printableLine("\xc2\x9b"
                            "2J"),
              "\\u009b2J");
}

TEST(ReceiveCommandLine, ReadsOptionsAndRefusesOthers) {
    // Covers both ways to give a value: as the next argument and after an equals sign.
    auto options = parseReceiveCommand(std::vector<std::string>{"--out", "/x", "--count=3"});
    EXPECT_EQ(options.outputFolder, "/x");
    EXPECT_EQ(options.count, 3u);
    EXPECT_EQ(parseReceiveCommand(std::vector<std::string>{}).outputFolder, ".");
    // Zero, a negative number, a word in place of a number, an option without its value, a
    // misspelt option and a stray word all have to throw, so none is silently ignored.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--count", "0"}, {"--count", "-1"}, {"--count", "x"}, {"--out"}, {"--jsno"}, {"x"}}) {
        EXPECT_THROW(parseReceiveCommand(arguments), UsageError) << arguments[0];
    }
}

}  // namespace
}  // namespace quintarrow
