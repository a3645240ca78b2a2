// Drives the real quintarrow-share program against an in-process relay over wss,
// with a throwaway preference suite and file secret store, and decrypts what a second device
// in the same room receives.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/NotificationStandIn.h"
#include "client/RelayClient.h"
#include "client/UploadProgress.h"
#include "platform/AppIdentifiers.h"
#include "platform/BundleInformation.h"
#include "platform/FileSecureItemStore.h"
#include "platform/FileUrl.h"
#include "platform/PortableName.h"
#include "platform/PreferenceSuite.h"
#include "protocol/Base64Url.h"
#include "protocol/QuintarrowCrypto.h"
#include "relayserver/RelayServer.h"
#include "settings/KeychainStore.h"
#include "settings/ShareError.h"
#include "support/HeadlessCompositor.h"
#include "support/LineProgram.h"
#include "support/PtyChild.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TemporaryFolder.h"
#include "support/TestCertificates.h"
#include "support/VirtualDisplay.h"

namespace quintarrow {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t MiB = 1024 * 1024;

// What a finished child left behind. The status stays -1 until runProgram has reaped the child and
// translated its wait status.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

/// How a program is started: what its standard input holds (/dev/null when nothing), the
/// folder it starts in, and whether its standard output is a pipe whose reader is gone.
struct Launch {
    // No value and an empty string are different launches: the first opens /dev/null as standard
    // input, the second gives a pipe that ends without a byte.
    std::optional<std::string> input;
    // Applies to the child alone. Relative item names in the arguments, such as
    // "mailto:notes.txt", are then looked up in this folder.
    std::optional<std::filesystem::path> directory;
    // The read end is closed before the child starts, so its writes to standard output find no
    // reader. The child starts with SIGPIPE ignored, because runProgram ignores it and an ignored
    // signal stays ignored across exec; such a write then fails with EPIPE instead of killing the
    // program.
    bool outputClosed = false;
};

/// Runs `program` with `arguments` as `launch` says, collecting both outputs. The status of a
/// signalled child is 128 + the signal.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const Launch& launch = {}) {
    // The program may refuse standard input before reading all of it.
    std::signal(SIGPIPE, SIG_IGN);
    // O_CLOEXEC keeps all six ends out of the child. The copies that the dup2 actions place on
    // descriptors 0 to 2 do survive the exec. If the child also held the write end of its own
    // input pipe, it would never see that input end.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (launch.outputClosed) {
        ::close(out[0]);
        // A negative descriptor marks the stream as finished: poll skips it, and the count of open
        // streams below starts at 1 instead of 2.
        out[0] = -1;
    }
    // The actions run in the child before the exec, in the order in which they are added here.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (launch.input) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (launch.directory) {
        // Runs before the exec, so a relative program path would be looked up from this folder
        // too. The working directory of the test process is untouched, which matters because other
        // threads and later tests share it.
        posix_spawn_file_actions_addchdir_np(&actions, launch.directory->c_str());
    }
    // argv holds pointers into these strings, so the vector has to be complete before the first
    // pointer is taken and must live until the spawn has returned. The null pointer at the end is
    // how the child finds the end of its arguments.
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns the error number itself rather than setting errno. Passing environ hands
    // over the environment as it is now, which is how the variables set by the fixture and by the
    // tests reach the program.
    const int spawned =
        ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    // After the spawn the parent drops its copies of the child's ends. As long as out[1] or err[1]
    // stayed open here, read would not report the end of the stream and the poll loop below would
    // not finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);

    // A pipe holds a limited amount. Writing 32 MiB from the calling thread could block while the
    // child blocks on a full output pipe, with nobody left to drain it. So a thread of its own
    // feeds the input while the loop below reads. It closes the write end on each path, with or
    // without input, since that close is the child's end of input.
    std::thread writer([fd = in[1], input = launch.input] {
        if (input) {
            std::size_t written = 0;
            while (written < input->size()) {
                // write may take just a part of what is offered, so the next round continues
                // behind the bytes already taken.
                const ssize_t n = ::write(fd, input->data() + written, input->size() - written);
                if (n <= 0) break;  // The program may refuse before reading everything.
                written += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    });
    ProgramRun run;
    // The entries of fds and sinks match by position: 0 is standard output, 1 is standard error.
    // Both are watched together, since reading one to its end first could leave the child blocked
    // on the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = out[0] < 0 ? 1 : 2;
    while (open > 0) {
        // A failed poll, for example one interrupted by a signal, is simply repeated; no deadline
        // applies, so a child that never closes its outputs keeps this loop waiting.
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN. When the child closes a stream with nothing left
            // in it, poll reports a hang-up, and the read that follows returns 0 and ends that
            // stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                // Keeps poll from looking at the closed descriptor again and lets the check above
                // skip this entry in later rounds.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // The writer is finished once the input is written or the child's end of the pipe is gone, in
    // which case write fails with EPIPE and its loop breaks off.
    writer.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 2 gives 2, while a child ended by SIGTERM, signal 15, gives 128 + 15 = 143. A
    // program that catches the signal and exits with 130 itself is reported as 130 as well, so
    // tests that care for the difference look at WIFEXITED on their own.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

ProgramRun runShare(const std::vector<std::string>& arguments, const Launch& launch = {}) {
    return runProgram(QUINTARROW_SHARE_PROGRAM, arguments, launch);
}

// The input is set even when the string is empty, so this overload gives the child a pipe and
// never /dev/null.
ProgramRun runShare(const std::vector<std::string>& arguments, const std::string& input) {
    return runShare(arguments, Launch{.input = input});
}

// The size of the array includes the terminating null, hence the minus one: 59 - 1 = 58
// characters, and the index runs from 0 to 57. Being random, the result is very unlikely to turn
// up in output or files by chance, which is what expectNoSecrets builds on.
std::string randomText(std::size_t length) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[device() % (sizeof alphabet - 1)];
    return text;
}

// The same size and seed give the same bytes on each run, because the standard fixes the sequence
// of mt19937. Each byte is the low eight bits of one generated number, so the data holds nulls,
// line feeds and invalid UTF-8, which a careless text conversion would damage.
std::string pseudoRandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Replaces an existing file. The length is passed explicitly, so null bytes are written too, and
// the temporary stream closes at the end of the statement, before a program started next could
// read the file. Errors are not reported.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Throws instead of returning something empty, so that content in a wrong encoding fails the test
// with its own message and is not mistaken for an empty item.
std::string decoded(const std::string& base64url) {
    const auto bytes = decodeBase64url(base64url);
    if (!bytes) throw std::runtime_error("not base64url");
    return std::string(bytes->begin(), bytes->end());
}

/// A configured machine: the relay over wss with a test authority, a preference suite in a
/// temporary XDG_CONFIG_HOME and the secrets in a file store, all in the environment that the
/// program inherits.
class ShareCommandTest : public ::testing::Test {
protected:
    // The members are initialised in the order of their declaration, not of this list, and the
    // relay needs the token and the certificate files from the ones before it. With the relay
    // running, the body writes the settings and secrets that the program will look up when it
    // starts.
    ShareCommandTest()
        : m_token(randomText(32)),
          m_pairingCode(randomText(24)),
          m_relay(RelayServerOptions{.token = m_token,
                                     .certificateFile = m_certificates.trusted.certificate,
                                     .keyFile = m_certificates.trusted.key}) {
        // Has to come before the first PreferenceSuite::write, so that the writes go to the
        // temporary folder and not to the configuration of whoever runs the tests.
        m_config.setEnvironment("XDG_CONFIG_HOME");
        // OpenSSL reads this variable for its default authorities, so the program's wss connection
        // can verify the relay's certificate against the test authority without any change to the
        // system.
        setenv("SSL_CERT_FILE", m_certificates.authority().c_str(), 1);
        setenv("QUINTARROW_SECRET_STORE", ("file:" + secretsFile().string()).c_str(), 1);
        // The port is known only now that the relay is running. Each fixture has a relay of its
        // own, so the URL differs from test to test.
        m_url = "wss://localhost:" + std::to_string(m_relay.port()) + "/relay";
        PreferenceSuite::write(AppGroupIdentifier, "relayURL", boost::json::value(m_url));
        PreferenceSuite::write(AppGroupIdentifier, "deviceID", boost::json::value("share-test"));
        FileSecureItemStore store(secretsFile());
        const KeychainStore keychain(
            store, BundleInformation(std::filesystem::path(QUINTARROW_SOURCE_DIR) /
                                     "packaging/Info.json"));
        // Both secrets are stored under this shared access group. EXPECT is used because the fatal
        // ASSERT macros do not work in a constructor.
        const auto group = keychain.sharedAccessGroup();
        EXPECT_TRUE(group);
        keychain.write(m_pairingCode, "pairingCode", group);
        keychain.write(m_token, "relayToken", group);
    }

    // The environment belongs to the process, so a later test would otherwise inherit paths into
    // folders that are gone by then.
    ~ShareCommandTest() override {
        unsetenv("SSL_CERT_FILE");
        unsetenv("QUINTARROW_SECRET_STORE");
    }

    // Tests delete this file to turn the configured machine into one without a pairing code and
    // token.
    std::filesystem::path secretsFile() const { return m_secrets.path() / "secrets.json"; }
    const std::filesystem::path& work() const { return m_work.path(); }

    /// Sends with --send --ui=none and expects success.
    ProgramRun share(std::vector<std::string> arguments, const Launch& launch = {}) {
        // Put in front, so that the caller's arguments follow the options. The vector is a copy,
        // and the check for secrets below sees the full command line that was run.
        arguments.insert(arguments.begin(), {"--send", "--ui=none"});
        ProgramRun run = runShare(arguments, launch);
        EXPECT_EQ(run.status, 0) << run.err;
        expectNoSecrets(arguments, run);
        return run;
    }

    // Looks for the token and the pairing code in the arguments, in both outputs and in the files
    // below the configuration and work folders. The folder of the secret store is left out,
    // because that is where they belong. A secret in the preferences or in a file left in the work
    // folder fails the test.
    void expectNoSecrets(const std::vector<std::string>& arguments, const ProgramRun& run) const {
        for (const std::string& secret : {m_token, m_pairingCode}) {
            for (const std::string& argument : arguments) {
                EXPECT_EQ(argument.find(secret), std::string::npos);
            }
            EXPECT_EQ(run.out.find(secret), std::string::npos);
            EXPECT_EQ(run.err.find(secret), std::string::npos);
            for (const auto& folder : {m_config.path(), m_work.path()}) {
                for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
                    // Larger files are not read, which spares the multi-megabyte payloads of some
                    // tests from being searched twice, once for each secret.
                    if (entry.is_regular_file() && entry.file_size() < 1 * MiB) {
                        EXPECT_EQ(readFile(entry.path()).find(secret), std::string::npos)
                            << entry.path();
                    }
                }
            }
        }
    }

    /// What a second device in the room receives next, decrypted with the pairing code. The
    /// relay replays what it keeps to every device that joins, in order, so a fresh device
    /// skips what earlier calls have seen.
    ClipboardPayload receive() {
        // Counts calls, not shares. The third call has skip == 2, passes over the envelopes seen
        // as 0 and 1 and returns the third. A test therefore has to call receive() once per
        // successful share and in the order of sending; leaving one out makes the next call return
        // the older envelope.
        const std::size_t skip = m_received++;
        asio::io_context io;
        asio::thread_pool pool(2);
        // The room is derived from the same pairing code that the program reads from its secret
        // store, which is what brings both devices together. The device identifier differs from
        // the "share-test" of the program, so the relay sees two devices.
        RelayConfiguration configuration{m_url, m_token,
                                         QuintarrowCrypto::deriveRoomID(m_pairingCode),
                                         "second-device", "Second device"};
        auto task = [&]() -> asio::awaitable<EncryptedEnvelope> {
            RelayClient client(pool.get_executor(), configuration);
            auto events = client.events();
            std::size_t seen = 0;
            for (;;) {
                // Made anew for each event, so the 30 seconds start again whenever something
                // arrives, while run_for below limits the whole wait to 60 seconds.
                asio::steady_timer timer(io, 30s);
                // The || operator finishes with whichever side is done first and cancels the
                // other. Index 0 carries the event and index 1 means that the timer won.
                auto next = co_await (events->next() || timer.async_wait(asio::use_awaitable));
                if (next.index() == 1) throw std::runtime_error("nothing received in time");
                auto& event = std::get<0>(next);
                // An event without a value is the end of the stream, after which no envelope can
                // follow.
                if (!event) throw std::runtime_error("the event stream ended");
                if (auto* failed = std::get_if<relay_event::Failed>(&*event)) {
                    throw std::runtime_error("relay failure: " + failed->message);
                }
                auto* received = std::get_if<relay_event::Received>(&*event);
                // Thanks to the short circuit, seen advances for received envelopes alone; other
                // events on the stream do not shift the count.
                if (received && seen++ == skip) {
                    client.disconnect();
                    co_return received->envelope;
                }
            }
        };
        // use_future carries the coroutine's envelope, or the exception it threw, over to
        // done.get(), so that a timeout or a relay failure surfaces in the test that called
        // receive().
        auto done = asio::co_spawn(io, task(), asio::use_future);
        // The coroutine runs on this thread. run_for returns as soon as the work is done and does
        // not sit out the remaining time.
        io.run_for(60s);
        return QuintarrowCrypto::decrypt(done.get(), m_pairingCode);
    }

    // Asks the relay inside this process directly. The number grows over the shares of one test,
    // so tests either expect a running total or compare with a value taken just before. Zero shows
    // that no share got an envelope through.
    std::size_t envelopesKept() const { return m_relay.counts().envelopesKept; }

    /// Points the configuration at a relay that accepts the connection and never answers, so
    /// that a send keeps waiting; returns its listening socket, for the caller to close.
    int useSilentRelay() {
        // The zeroed address leaves the port at 0, so the system picks a free one, which
        // getsockname reads back below. SOCK_CLOEXEC keeps the listener out of the program under
        // test.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Nobody calls accept. The kernel itself completes the TCP handshake for connections
        // waiting in the backlog, so the client sees an open connection on which no byte ever
        // arrives.
        EXPECT_EQ(::listen(listener, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // Replaces the URL written by the constructor for the programs started from now on in this
        // test. It is plain ws, so the client waits for the answer to its upgrade and not for a
        // TLS handshake.
        PreferenceSuite::write(
            AppGroupIdentifier, "relayURL",
            boost::json::value("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                               "/relay"));
        return listener;
    }

    // Goes into the same preference suite as the relay URL, so it has to be called before the
    // program whose limit it should change is started.
    void setLimit(std::int64_t bytes) {
        PreferenceSuite::write(AppGroupIdentifier, "maxClipboardBytes", boost::json::value(bytes));
    }

    // The order matters. Certificates, token and pairing code are constructed before the relay,
    // whose options take the first two, and the URL comes after it. Destruction runs in reverse,
    // so the relay is gone before the certificate files and folders are removed.
    test::TemporaryFolder m_config;
    test::TemporaryFolder m_secrets;
    test::TemporaryFolder m_work;
    test::TestCertificates m_certificates;
    std::string m_token;
    std::string m_pairingCode;
    RelayServer m_relay;
    std::string m_url;
    // The number of receive() calls so far, which is also the position of the next envelope to
    // return.
    std::size_t m_received = 0;
};

// The name has a colon and a question mark, both legal in a Linux file name but not on every
// system. The expected name comes from portableName itself, so this test shows that the program
// applies it, not what its rules are. The payload states the size separately from the content, and
// both are compared with the original.
TEST_F(ShareCommandTest, FileArrivesUnderItsPortableNameByteForByte) {
    const std::string name = "Quarterly report: draft?.txt";
    const std::string content = pseudoRandomBytes(200'000, 1);
    writeFile(work() / name, content);
    share({(work() / name).string()});
    const ClipboardPayload payload = receive();
    ASSERT_TRUE(payload.files);
    ASSERT_EQ(payload.files->size(), 1u);
    EXPECT_EQ(payload.files->front().name, portableName(name));
    EXPECT_EQ(payload.files->front().size, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(decoded(payload.files->front().content), content);
    EXPECT_FALSE(payload.text);
}

// One URL fills two fields: the text has it in full, and the bookmark has it beside a title, which
// is just the host. No file may appear, although the item was given without an option that says
// what it is.
TEST_F(ShareCommandTest, LinkArrivesAsTextAndBookmark) {
    share({"https://example.com/a/b?c=d"});
    const ClipboardPayload payload = receive();
    EXPECT_EQ(payload.text, "https://example.com/a/b?c=d");
    ASSERT_TRUE(payload.bookmark);
    EXPECT_EQ(payload.bookmark->title, "example.com");
    EXPECT_EQ(payload.bookmark->url, "https://example.com/a/b?c=d");
    EXPECT_FALSE(payload.files);
}

// Umlauts, a dash and a line break pass through the argument unchanged. The absent HTML and
// bookmark show that text given with --text is not interpreted any further.
TEST_F(ShareCommandTest, TextArrivesAsText) {
    share({"--text", "Grüße – one line\nand another"});
    const ClipboardPayload payload = receive();
    EXPECT_EQ(payload.text, "Grüße – one line\nand another");
    EXPECT_FALSE(payload.html);
    EXPECT_FALSE(payload.bookmark);
}

// Covers both spellings of an option with a value, as a separate argument and after an equals
// sign. Plain text is present when --text adds it and stays absent otherwise, so the program does
// not derive it from the HTML.
TEST_F(ShareCommandTest, HtmlArrivesWithAndWithoutItsPlainText) {
    const std::string html = "<p>Hello <b>world</b></p>";
    writeFile(work() / "page.html", html);
    share({"--html", (work() / "page.html").string(), "--text", "Hello world"});
    ClipboardPayload payload = receive();
    EXPECT_EQ(payload.html, html);
    EXPECT_EQ(payload.text, "Hello world");

    share({"--html=" + (work() / "page.html").string()});
    payload = receive();
    EXPECT_EQ(payload.html, html);
    EXPECT_FALSE(payload.text);
}

TEST_F(ShareCommandTest, StandardInputIsSharedByWhatItHolds) {
    // The signature in front is what makes these bytes an image: the rest is random and no decoder
    // could read it. It is thus the start of the input that decides, and the bytes are passed on
    // without being drawn or encoded again.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pseudoRandomBytes(5000, 2);
    share({"-"}, {.input = png});
    ClipboardPayload payload = receive();
    ASSERT_TRUE(payload.png);
    EXPECT_EQ(decoded(*payload.png), png);
    EXPECT_FALSE(payload.files);

    // Without an item, a standard input that is not a terminal is read.
    const std::string binary = std::string("\xff\xfe\x00\x01", 4) + pseudoRandomBytes(3000, 3);
    // The length 4 given above is needed because the prefix holds a null, where a plain C string
    // would end. These bytes are neither text nor a known image, so they arrive as a file.
    share({}, {.input = binary});
    payload = receive();
    ASSERT_TRUE(payload.files);
    ASSERT_EQ(payload.files->size(), 1u);
    // Standard input has no name, so the program has to make one up. The test asks just that there
    // is one and leaves the wording open.
    EXPECT_FALSE(payload.files->front().name.empty());
    EXPECT_EQ(decoded(payload.files->front().content), binary);

    share({"-"}, {.input = "plain words from a pipe"});
    payload = receive();
    EXPECT_EQ(payload.text, "plain words from a pipe");
}

// Checks the JSON output as a program that follows it would: one object per line, read in order.
// Lines with "sent" repeat the sending state with byte counts and are left out of the list of
// states, since their number depends on timing.
TEST_F(ShareCommandTest, JsonLinesFollowTheShare) {
    const ProgramRun run = share({"--json", "--text", "followed"});
    std::vector<std::string> states;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const boost::json::object object = boost::json::parse(line).as_object();
        if (object.contains("sent")) continue;  // progress, checked below
        states.push_back(std::string(object.at("state").as_string()));
        if (states.back() == "ready") {
            EXPECT_EQ(object.at("status").as_string(), "Ready to send");
            EXPECT_EQ(object.at("preview").as_string(), "followed");
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"preparing", "ready", "sending", "completed"}));

    // Of a long text, what the sheet's four lines show, never all of it.
    std::string text;
    // Each line takes six characters besides its number, so the text has 600 000 + 488 895 = 1 088
    // 895 bytes, far more than a preview shows. It goes through standard input, as a single
    // argument of that size would exceed what Linux accepts.
    for (int line = 1; line <= 100'000; ++line) text += "line " + std::to_string(line) + "\n";
    const ProgramRun longRun = share({"--json", "-"}, {.input = text});
    std::istringstream longLines(longRun.out);
    for (std::string line; std::getline(longLines, line);) {
        const boost::json::object object = boost::json::parse(line).as_object();
        if (object.contains("preview")) {
            EXPECT_EQ(object.at("preview").as_string(), "line 1\nline 2\nline 3\nline 4\u2026");
        }
    }
    // The first receive() returns the envelope of the first share, although a second one was sent
    // in between: the relay replays them in the order in which they were sent.
    EXPECT_EQ(receive().text, "followed");
    // Compared as a whole: a mismatch here is a megabyte of text.
    EXPECT_TRUE(receive().text == text);
}

// Separates the two kinds of lines: those without "sent" give the sequence of states, and the
// others are collected as pairs of bytes sent and total for the checks at the end.
TEST_F(ShareCommandTest, JsonSendingLinesCountTheBytesWrittenUpToAll) {
    const std::string content = pseudoRandomBytes(6 * MiB, 4);
    writeFile(work() / "large.bin", content);
    const ProgramRun run = share({"--json", (work() / "large.bin").string()});
    std::vector<std::string> states;
    std::vector<UploadProgress> progress;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const boost::json::object object = boost::json::parse(line).as_object();
        const std::string state(object.at("state").as_string());
        if (!object.contains("sent")) {
            states.push_back(state);
            continue;
        }
        EXPECT_EQ(state, "sending");
        // Progress lines follow the plain "sending" line and carry no preview.
        EXPECT_EQ(states.back(), "sending");
        EXPECT_FALSE(object.contains("preview"));
        progress.push_back({boost::json::value_to<std::uint64_t>(object.at("sent")),
                            boost::json::value_to<std::uint64_t>(object.at("total"))});
    }
    EXPECT_EQ(states, (std::vector<std::string>{"preparing", "ready", "sending", "completed"}));
    ASSERT_FALSE(progress.empty());
    // The whole encrypted message: more than the file, whose bytes travel as base64url.
    const std::uint64_t total = progress.front().total;
    // Base64url turns three bytes into four characters, so the 6 291 456 bytes of the file alone
    // become 8 388 608 before anything is added around them.
    EXPECT_GT(total, content.size());
    for (std::size_t i = 0; i < progress.size(); ++i) {
        // The total has to be known from the first line on. If it moved, a progress bar drawn from
        // these lines would jump.
        EXPECT_EQ(progress[i].total, total) << i;
        EXPECT_LE(progress[i].sent, total) << i;
        if (i > 0) {
            // Strictly greater, so a line that repeats the previous count fails as well as one
            // that goes back.
            EXPECT_GT(progress[i].sent, progress[i - 1].sent) << i;
        }
    }
    // The last line has to reach the total; a bar that stops short would look unfinished although
    // the share is completed.
    EXPECT_EQ(progress.back().sent, total);
}

/// A link slower than the item is large: a relay and the share in a network namespace of their
/// own whose loopback tc holds to 3 Mbit/s, where this share's upload takes about 19 s. The 15 s
/// bound is for a relay that does not answer, not for an upload that keeps moving.
TEST_F(ShareCommandTest, ALargeShareOnASlowLinkGoesThroughWhileItKeepsMoving) {
    // 5 MiB are 41 943 040 bits, about 14 s at 3 Mbit/s. Base64url adds a third, which gives about
    // 18.6 s before framing: longer than the 15 s bound, so a limit on the whole upload would fail
    // here.
    writeFile(work() / "large.bin", pseudoRandomBytes(5 * MiB, 8));
    // The relay takes its token from a file, which keeps it off the command line. The file lies
    // with the secrets and not in the work folder.
    const auto tokens = m_secrets.path() / "tokens";
    writeFile(tokens, m_token + "\n");
    // A fixed port is possible because the relay listens in a new network namespace, where no
    // other program can have taken it. The relay of the fixture cannot be reached from there.
    PreferenceSuite::write(AppGroupIdentifier, "relayURL",
                           boost::json::value("ws://127.0.0.1:18765/relay"));
    // A new namespace starts with its loopback down. The MTU of 1500 replaces the much larger
    // loopback default, so that packets fit the 32 KB burst of the token bucket. The loop tries
    // the port up to 100 times, 0.1 s apart, and needs bash for /dev/tcp. The "|| status=$?" keeps
    // "set -e" from ending the script before the relay is killed, and the share's status becomes
    // the script's.
    const std::string script = R"(
        set -e
        ip link set lo up mtu 1500
        tc qdisc add dev lo root tbf rate 3mbit burst 32kb latency 2s
        "$0" relay --listen 127.0.0.1:18765 --token-file "$1" & relay=$!
        for attempt in $(seq 100); do
            (exec 3<>/dev/tcp/127.0.0.1/18765) 2>/dev/null && break
            sleep 0.1
        done
        status=0
        started=$SECONDS
        "$2" --send --ui=none --json "$3" || status=$?
        echo "upload took $((SECONDS - started)) s" >&2
        kill $relay
        exit $status)";
    // The arguments behind the script become its $0 to $3: the relay program, the token file, the
    // share program and the file to send. --map-root-user makes the caller root inside the new
    // namespaces, which ip and tc need, without real root rights. Where the system forbids that,
    // unshare fails and so does the test.
    const ProgramRun run =
        runProgram("/usr/bin/unshare",
                   {"--map-root-user", "--net", "/bin/bash", "-c", script, QUINTARROW_PROGRAM,
                    tokens.string(), QUINTARROW_SHARE_PROGRAM, (work() / "large.bin").string()});
    std::cout << run.err;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(R"("state":"completed")"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("did not acknowledge"), std::string::npos) << run.out;
}

// With the secret store deleted the send cannot even start, yet the failure must follow a
// "sending" line. A reader of the lines can then rely on the same sequence for a send that fails
// at once and for one that fails later.
TEST_F(ShareCommandTest, JsonShowsSendingBeforeASendThatFailsAtOnce) {
    std::filesystem::remove(secretsFile());
    const ProgramRun run = runShare({"--send", "--ui=none", "--json", "--text", "x"});
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> states;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        states.push_back(std::string(boost::json::parse(line).at("state").as_string()));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"preparing", "ready", "sending", "failed"}));
}

TEST_F(ShareCommandTest, FailuresExitWithOneAndTheErrorsText) {
    // A missing file: the load fails and nothing is sent.
    ProgramRun run = runShare({"--send", "--ui=none", "--json", (work() / "missing.txt").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(ShareError::invalidFile().what()), std::string::npos) << run.err;
    // The last opening brace starts the last JSON object, which works because that object contains
    // no other object.
    const auto last = run.out.substr(run.out.rfind('{'));
    const auto object = boost::json::parse(last).as_object();
    EXPECT_EQ(object.at("state").as_string(), "failed");
    EXPECT_EQ(object.at("error").as_string(), ShareError::invalidFile().what());

    // Standard input over the manual-transfer limit is refused before it is all read.
    run = runShare({"--send", "--ui=none", "-"}, std::string(32 * MiB + 1, 'a'));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(ShareError::invalidFile().what()), std::string::npos) << run.err;

    // No configuration: the relay is never asked.
    std::filesystem::remove(secretsFile());
    run = runShare({"--send", "--ui=none", "--text", "x"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(ShareError::notConfigured().what()), std::string::npos) << run.err;
    // Covers all three failures of this test: none of them left an envelope at the relay.
    EXPECT_EQ(envelopesKept(), 0u);
}

TEST_F(ShareCommandTest, UsageErrorsExitWithTwo) {
    // Two items in one share, an item beside the clipboard, an unknown interface, an unknown
    // option, an option without its value, and interfaces on which nobody could press Send
    // although --send is missing. The first row is used again below for its message.
    const std::vector<std::vector<std::string>> cases = {
        {"--send", "--ui=none", "--text", "a", "https://example.com"},
        {"--send", "--ui=none", "one.txt", "two.txt"},
        {"--send", "--ui=none", "--clipboard", "-"},
        {"--send", "--ui=sideways", "--text", "a"},
        {"--send", "--bogus", "--text", "a"},
        {"--send", "--ui=none", "--text"},
        {"--ui=none", "--text", "no one presses Send"},
        // Standard error is a pipe here: the terminal sheet could take no keys.
        {"--ui=terminal", "--text", "no one presses Send"},
    };
    // Wrong usage exits with 2, apart from the 1 of a share that failed, and the message points to
    // --help.
    for (const auto& arguments : cases) {
        const ProgramRun run = runShare(arguments);
        EXPECT_EQ(run.status, 2) << arguments.back();
        EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    }
    EXPECT_NE(runShare(cases[0]).err.find("one item per share"), std::string::npos);
    EXPECT_EQ(envelopesKept(), 0u);

    const ProgramRun help = runShare({"--help"});
    EXPECT_EQ(help.status, 0);
    // The spaces around each code keep the search exact: "  1 " is not found in a line that starts
    // with "  130 ".
    for (const char* code : {"0 ", "1 ", "2 ", "130 "}) {
        EXPECT_NE(help.out.find(std::string("  ") + code), std::string::npos) << code;
    }
}

// Starts the program by hand, as runProgram returns after the child has ended and this test needs
// its process ID while it runs. The silent relay holds the share in the sending state for as long
// as the test needs.
TEST_F(ShareCommandTest, TerminatingSignalCancelsASendWithOneHundredThirty) {
    const int listener = useSilentRelay();

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard error has no action of its own, so the child writes to that of the test, where its
    // messages help to explain a failure.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all{
        QUINTARROW_SHARE_PROGRAM, "--send", "--ui=none", "--json", "--text", "never acknowledged"};
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(
        ::posix_spawn(&child, QUINTARROW_SHARE_PROGRAM, &actions, nullptr, argv.data(), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    // The signal must not come before the send has started. The quotes are part of the search, so
    // just the JSON value matches. If the child ends early, read returns 0, the loop stops and the
    // check below prints what was written until then.
    while (output.find("\"sending\"") == std::string::npos) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(output.find("\"sending\""), std::string::npos) << output;
    ::kill(child, SIGTERM);
    while (::read(out[0], buffer, sizeof buffer) > 0) output.append(buffer);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(listener);
    // The program has to catch SIGTERM and leave by itself. Dying from the signal would make
    // WIFEXITED false, even though a shell would show a code above 128 for it too.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130);
}

// Raises the size limit to 40 MiB, so that the fixed 32 MiB limit for a manual transfer is the one
// that decides. A file of exactly 33 554 432 bytes passes and one byte more is refused, which
// makes the limit inclusive.
TEST_F(ShareCommandTest, FilesUpToTheManualTransferLimitPassWhenTheSizeLimitAllows) {
    setLimit(40 * MiB);
    const std::string content = pseudoRandomBytes(32 * MiB, 4);
    writeFile(work() / "exact.bin", content);
    share({(work() / "exact.bin").string()});
    const ClipboardPayload payload = receive();
    ASSERT_TRUE(payload.files);
    ASSERT_EQ(payload.files->size(), 1u);
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 32 MiB strings on a
    // mismatch.
    EXPECT_TRUE(decoded(payload.files->front().content) == content);

    writeFile(work() / "over.bin", content + "x");
    const ProgramRun run = runShare({"--send", "--ui=none", (work() / "over.bin").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(ShareError::invalidFile().what()), std::string::npos) << run.err;
    // The one envelope is that of the exact file; the refused one added nothing.
    EXPECT_EQ(envelopesKept(), 1u);
}

// No limit is set here, so the default applies. With 26 MiB the file stays below the 32 MiB of a
// manual transfer, and the message shows that the total size limit refused it.
TEST_F(ShareCommandTest, DefaultSizeLimitRefusesLargerFiles) {
    writeFile(work() / "large.bin", std::string(26 * MiB, 'z'));
    const ProgramRun run = runShare({"--send", "--ui=none", (work() / "large.bin").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("The shared item exceeds this clipboard’s total size limit."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(envelopesKept(), 0u);
}

// What each form of argument becomes: a link, a file, or a usage error that says why.
TEST_F(ShareCommandTest, ArgumentFormsBecomeLinksFilesOrUsageErrors) {
    enum class Kind { link, file, usage };
    struct Case {
        std::vector<std::string> arguments;
        Kind kind;
        std::string expected;  // the link's title, the file's name, or part of the error
        std::optional<std::string> sent = std::nullopt;  // the link sent, when not as given
    };
    writeFile(work() / "mailto:notes.txt", "a file whose name reads like a URL");
    writeFile(work() / "Straße_例え.txt", "a file whose name reads like a URL");
    // A link with a host takes the host as its title, while one without, such as a mailto or urn
    // link, is its own title. The field "sent" is filled where the program changes the link: an
    // international host becomes its xn-- form, and a letter such as ß in the path is
    // percent-encoded as %C3%9F. Links already in ASCII form have to arrive unchanged.
    const std::vector<Case> cases = {
        {{"https://example.com/page#section"}, Kind::link, "example.com"},
        {{"https://example.com/search?q=a+b&lang=en#top"}, Kind::link, "example.com"},
        {{"mailto:someone@example.com?subject=Hi"},
         Kind::link,
         "mailto:someone@example.com?subject=Hi"},
        {{"urn:isbn:0451450523"}, Kind::link, "urn:isbn:0451450523"},
        {{"mailto:notes.txt"}, Kind::file, portableName("mailto:notes.txt")},
        // Links copied from text: Unicode paths and host names, and their ASCII forms.
        {{"https://de.wikipedia.org/wiki/Straße"},
         Kind::link,
         "de.wikipedia.org",
         "https://de.wikipedia.org/wiki/Stra%C3%9Fe"},
        {{"https://de.wikipedia.org/wiki/Stra%C3%9Fe"}, Kind::link, "de.wikipedia.org"},
        {{"https://例え.jp/"}, Kind::link, "xn--r8jz45g.jp", "https://xn--r8jz45g.jp/"},
        {{"https://%E4%BE%8B%E3%81%88.jp/"},
         Kind::link,
         "xn--r8jz45g.jp",
         "https://xn--r8jz45g.jp/"},
        {{"https://xn--r8jz45g.jp/"}, Kind::link, "xn--r8jz45g.jp"},
        {{"file://" + (work() / "Straße_例え.txt").string()},
         Kind::file,
         portableName("Straße_例え.txt")},
        {{"https://例え.jp/a b"}, Kind::usage, "'https://例え.jp/a b' is neither"},
        {{"https://a\u200db.example/"}, Kind::usage, "is neither an existing file nor a URL"},
        // A missing file is not taken for a host name.
        {{"nosuch.txt"},
         Kind::usage,
         "'nosuch.txt' is neither an existing file nor a URL with a scheme (such as https://…)"},
        {{"example.com"}, Kind::usage, "did you mean https://example.com?"},
        {{"www.example.org/a/b"}, Kind::usage, "did you mean https://www.example.org/a/b?"},
        {{"example.com:8080/x"}, Kind::usage, "did you mean https://example.com:8080/x?"},
        {{"notes"}, Kind::usage, "'notes' is neither an existing file nor a URL with a scheme"},
        {{"--send=no", "--text", "x"}, Kind::usage, "--send takes no value"},
        {{"--json=false", "--text", "x"}, Kind::usage, "--json takes no value"},
        {{"--help=yes"}, Kind::usage, "--help takes no value"},
        {{"--clipboard=", "--text", "x"}, Kind::usage, "--clipboard takes no value"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.arguments.front());
        // Earlier rows have left envelopes at the relay, so a refused row is checked against the
        // count from just before it and not against zero.
        const std::size_t kept = envelopesKept();
        if (row.kind == Kind::usage) {
            // runShare is called directly, because share() would expect success.
            std::vector<std::string> arguments = {"--ui=none", "--send"};
            arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
            const ProgramRun run = runShare(arguments, Launch{.directory = work()});
            EXPECT_EQ(run.status, 2);
            EXPECT_NE(run.err.find(row.expected), std::string::npos) << run.err;
            EXPECT_EQ(envelopesKept(), kept);
            continue;
        }
        share(row.arguments, {.directory = work()});
        const ClipboardPayload payload = receive();
        if (row.kind == Kind::link) {
            // Text and bookmark have to hold the same link, in the changed form where the row
            // names one. A bookmark with the original and a text with the changed form would fail
            // here.
            const std::string sent = row.sent.value_or(row.arguments.front());
            EXPECT_EQ(payload.text, sent);
            ASSERT_TRUE(payload.bookmark);
            EXPECT_EQ(payload.bookmark->url, sent);
            EXPECT_EQ(payload.bookmark->title, row.expected);
            EXPECT_FALSE(payload.files);
        } else {
            ASSERT_TRUE(payload.files);
            EXPECT_EQ(payload.files->front().name, row.expected);
            EXPECT_EQ(decoded(payload.files->front().content),
                      "a file whose name reads like a URL");
        }
    }

    const ProgramRun version = runShare({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("quintarrow-share ")) << version.out;
}

// Without an item, an empty input most likely means that nothing was meant to be shared, and the
// program says so. With "-" the caller has asked for standard input, and empty is then a valid
// value.
TEST_F(ShareCommandTest, EmptyStandardInputIsAUsageErrorUnlessNamed) {
    const ProgramRun run = runShare({"--send", "--ui=none"}, std::string());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("standard input is empty"), std::string::npos) << run.err;
    EXPECT_EQ(envelopesKept(), 0u);

    share({"-"}, {.input = ""});
    const ClipboardPayload payload = receive();
    // The text has to be present and empty. An absent optional would not compare equal to an empty
    // string.
    EXPECT_EQ(payload.text, "");
    EXPECT_FALSE(payload.files);
}

TEST_F(ShareCommandTest, TextThatIsNotUtf8IsRefusedBeforeReadyAndDeclaredHtmlIsConverted) {
    // Collects the states in order. Each line must have one, since at() throws for a missing key.
    const auto states = [](const std::string& out) {
        std::vector<std::string> seen;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            seen.emplace_back(boost::json::parse(line).at("state").as_string());
        }
        return seen;
    };
    // Split into two literals because a hexadecimal escape takes as many digits as follow it:
    // written together, \xDFe would be read as one escape. In ISO-8859-1 the bytes FC and DF are ü
    // and ß, and neither can stand like this in UTF-8.
    const std::string latin1 =
        "Gr\xFC\xDF"
        "e";
    writeFile(work() / "undeclared.html", "<p>" + latin1 + "</p>");
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"--text", latin1}, "The shared text is not valid UTF-8."},
        {{"--html", (work() / "undeclared.html").string()},
         "The shared HTML is not valid UTF-8 and does not declare a character set it can be "
         "read in."},
    };
    for (const auto& [arguments, message] : refusals) {
        std::vector<std::string> all = {"--send", "--ui=none", "--json"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const ProgramRun run = runShare(all);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        // No "ready" in between: the encoding is checked while the item loads, so nobody is
        // offered a Send for content that cannot be sent.
        EXPECT_EQ(states(run.out), (std::vector<std::string>{"preparing", "failed"}));
    }
    EXPECT_EQ(envelopesKept(), 0u);

    writeFile(work() / "latin1.html",
              "<html><head><meta charset=\"ISO-8859-1\"></head><p>" + latin1 + "</p></html>");
    // The same bytes as in the refused page, now with a charset declaration, are accepted and
    // converted. The declaration inside the page has to change along with them, or a browser would
    // read the new UTF-8 bytes as ISO-8859-1.
    share({"--html", (work() / "latin1.html").string(), "--text", "Grüße"});
    const ClipboardPayload payload = receive();
    EXPECT_EQ(payload.html, "<html><head><meta charset=\"utf-8\"></head><p>Grüße</p></html>");
    EXPECT_EQ(payload.text, "Grüße");
}

// HTML in the encodings that real pages and clipboards use arrives as UTF-8 that says so.
TEST_F(ShareCommandTest, HtmlInEachEncodingArrivesAsUtf8ThatDeclaresItself) {
    // Writes the low byte of each unit first: ü, U+00FC, becomes FC 00, and 日, U+65E5, becomes E5
    // 65. No byte order mark is added, so the cases can test with and without one.
    const auto utf16le = [](std::u16string_view text) {
        std::string bytes;
        for (const char16_t unit : text) {
            bytes += static_cast<char>(unit & 0xff);
            bytes += static_cast<char>(unit >> 8);
        }
        return bytes;
    };
    const std::u16string_view declaredUtf16 = u"<meta charset=\"UTF-16\"><p>Grüße 日本語</p>";
    const std::string asUtf8 = "<meta charset=\"utf-8\"><p>Grüße 日本語</p>";
    // The ISO-2022-JP bytes are all below 0x80 and would pass as valid UTF-8, so the declaration
    // alone reveals them. UTF-16 is recognised with its byte order mark and without, and the mark
    // does not arrive. The page that claims iso-8859-1 but holds UTF-8 keeps its characters.
    // Entities such as &uuml; stay as written, as they do not depend on the encoding.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<meta charset=\"ISO-2022-JP\"><p>\x1B$BF|K\\8l\x1B(B</p>",
         "<meta charset=\"utf-8\"><p>日本語</p>"},
        {utf16le(declaredUtf16), asUtf8},
        {"\xFF\xFE" + utf16le(declaredUtf16), asUtf8},
        {"<meta charset=\"iso-8859-1\"><p>Grüße 日本語</p>", asUtf8},
        {"<meta charset=\"Shift_JIS\"><p>Gr&uuml;&szlig;e \x93\xFA\x96\x7B\x8C\xEA</p>",
         "<meta charset=\"utf-8\"><p>Gr&uuml;&szlig;e 日本語</p>"},
        {"<meta charset=\"windows-1252\"><p>\x93Gr\xFC\xDF"
         "e\x94</p>",
         "<meta charset=\"utf-8\"><p>“Grüße”</p>"},
    };
    for (const auto& [bytes, utf8] : cases) {
        SCOPED_TRACE(utf8);
        writeFile(work() / "page.html", bytes);
        share({"--html", (work() / "page.html").string()});
        EXPECT_EQ(receive().html, utf8);
    }
}

// Writing the JSON lines fails with a broken pipe here, as it does when the program that follows
// them has ended. The lines just report on the share, so it goes on and exits with 0.
TEST_F(ShareCommandTest, AVanishedReaderOfTheJsonLinesDoesNotStopTheShare) {
    const ProgramRun run = share({"--json", "--text", "nobody reads this"}, {.outputClosed = true});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(receive().text, "nobody reads this");
}

// The argument holds the terminal sequences that set a window title and clear the screen. The
// error message repeats the argument, so the control characters must not reach the terminal as
// they are. U+FFFD, the bytes EF BF BD, stands in for the escape, and the rest remains as readable
// text.
TEST_F(ShareCommandTest, TextsFromOutsideReachTheTerminalNeutralised) {
    const ProgramRun run = runShare({"--send", "--ui=none", "notes\x1b]0;owned\x07\x1b[2J"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\x07'), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("notes\xEF\xBF\xBD]0;owned"), std::string::npos) << run.err;
}

TEST_F(ShareCommandTest, EachFileOfASelectionIsItsOwnShareInTurn) {
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) writeFile(work() / name, name);
    // --each lifts the limit of one item per share and takes files and URLs side by side. Three
    // receive() calls follow, in the order of the arguments, which shows that each item became an
    // envelope of its own.
    ProgramRun run = runShare({"--send", "--ui=none", "--each", (work() / "one.txt").string(),
                               (work() / "two.txt").string(), "https://example.com/#three"});
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* name : {"one.txt", "two.txt"}) {
        const ClipboardPayload payload = receive();
        ASSERT_TRUE(payload.files);
        EXPECT_EQ(payload.files->front().name, name);
        EXPECT_EQ(decoded(payload.files->front().content), name);
    }
    EXPECT_EQ(receive().text, "https://example.com/#three");

    // A file that went missing fails on its own; the others are still shared. Each JSON line
    // names the item it belongs to.
    const std::string gone = (work() / "gone.txt").string();
    const std::string three = (work() / "three.txt").string();
    // One failed item is enough for exit status 1, even though the item after it was sent.
    run = runShare({"--send", "--ui=none", "--json", "--each", gone, three});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(ShareError::invalidFile().what()), std::string::npos) << run.err;
    EXPECT_EQ(decoded(receive().files->front().content), "three.txt");
    // Three envelopes from the first run and one from the second. The missing file added none.
    EXPECT_EQ(envelopesKept(), 4u);
    std::vector<std::pair<std::string, std::string>> named;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const boost::json::object object = boost::json::parse(line).as_object();
        if (object.contains("sent")) continue;
        named.emplace_back(object.at("item").as_string(), object.at("state").as_string());
    }
    using Named = std::vector<std::pair<std::string, std::string>>;
    // All lines of the first item come before the first line of the second, so the shares do not
    // overlap. The missing file goes from "preparing" straight to "failed".
    EXPECT_EQ(named, (Named{{gone, "preparing"},
                            {gone, "failed"},
                            {three, "preparing"},
                            {three, "ready"},
                            {three, "sending"},
                            {three, "completed"}}));

    // Anything that is not a file or URL is refused before anything is shared.
    run = runShare({"--send", "--ui=none", "--each", (work() / "one.txt").string(), "notes"});
    // The first file is valid and stands before the wrong argument, yet it is not sent. So the
    // arguments are all checked before the first share begins, and the status is the 2 of a usage
    // error instead of the 1 of a failed item.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(envelopesKept(), 4u);
}

/// A folder of stand-ins put first on PATH: `quintarrow-share` and `notify-send` scripts with
/// the bodies given.
class StandInPrograms {
public:
    StandInPrograms(const std::string& share, const std::string& notify)
        : m_path("PATH", m_bin.path().string() + ":" + std::getenv("PATH")) {
        for (const auto& [name, body] :
             {std::pair{"quintarrow-share", share}, {"notify-send", notify}}) {
            // The body runs under /bin/sh and sees the arguments of the real program as its own,
            // so it can print them for the test to check.
            writeFile(m_bin.path() / name, "#!/bin/sh\n" + body + "\n");
            // A script has to be executable to be found on PATH and started.
            std::filesystem::permissions(m_bin.path() / name, std::filesystem::perms::owner_all);
        }
    }

private:
    // Declared before m_path, whose value is built from the path of this folder; in the other
    // order the constructor would use a folder that does not exist yet.
    test::TemporaryFolder m_bin;
    test::ScopedEnvironmentVariable m_path;
};

// The path contains spaces. It is passed to /bin/sh as one argument and no shell splits it, so it
// needs no quotes.
const std::string nautilusScript =
    std::string(QUINTARROW_SOURCE_DIR) + "/packaging/nautilus/Send with Quintarrow";

TEST(NautilusScript, PassesEachSelectedLocalUriAndNothingWhenNothingIsSelected) {
    StandInPrograms standIns("for a; do echo \"[$a]\"; done", "echo \"notified: $3\"");
    {
        // As Nautilus sets them: the paths cannot say where a name with a line feed ends.
        test::ScopedEnvironmentVariable paths("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS",
                                              "/home/a/one two.txt\n/home/a/cat.jpg\nt.txt\n");
        // In a URI the line feed of a name is written as %0A, so a line feed in this list can only
        // separate entries. The sftp entry has no local file and must be skipped with a
        // notification.
        test::ScopedEnvironmentVariable uris(
            "NAUTILUS_SCRIPT_SELECTED_URIS",
            "file:///home/a/one%20two.txt\nfile:///home/a/cat.jpg%0At.txt\nsftp://host/x.txt\n");
        const ProgramRun run = runProgram("/bin/sh", {nautilusScript});
        EXPECT_EQ(run.status, 0) << run.err;
        // The script reports the skipped item first and then starts one share for the two local
        // files. The "--" ends the options, so an item that starts with a dash could not be taken
        // for one.
        EXPECT_EQ(run.out,
                  "notified: Only files on this computer can be sent with Quintarrow; 1 selected "
                  "item(s) skipped.\n[--each]\n[--]\n[file:///home/a/one%20two.txt]\n"
                  "[file:///home/a/cat.jpg%0At.txt]\n");
    }
    for (const std::optional<std::string>& nothing :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        test::ScopedEnvironmentVariable selection("NAUTILUS_SCRIPT_SELECTED_URIS", nothing);
        const ProgramRun run = runProgram("/bin/sh", {nautilusScript});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "notified: Select one or more files to send with Quintarrow.\n")
            << "quintarrow-share must not run";
    }
}

// Run as Nautilus runs it, with names that hold line feeds and spaces beside a file that a
// split at the line feed would name: exactly the selected files arrive.
TEST_F(ShareCommandTest, NautilusScriptSharesExactlyTheSelectedFiles) {
    // Split at its line feed, the first name would give "t.txt", which is the name of the decoy
    // written below. The last name begins with a space and has two spaces in a row, which unquoted
    // shell variables would lose.
    const std::vector<std::string> selected = {"cat.jpg\nt.txt", "new\nline.txt",
                                               " two  spaces .txt"};
    writeFile(work() / "t.txt", "not selected");
    std::string paths;
    std::string uris;
    for (const std::string& name : selected) {
        writeFile(work() / name, "content of " + name);
        paths += (work() / name).string() + "\n";
        // fileURL encodes the special characters of the path, so the line feed added here is the
        // one that separates the entries.
        uris += std::string(fileURL(work() / name).buffer()) + "\n";
    }
    // The script gives quintarrow-share no --send; a sheet nobody sees would wait for it.
    StandInPrograms standIns(
        std::string("exec ") + QUINTARROW_SHARE_PROGRAM + " --send --ui=none \"$@\"",
        "echo \"notified: $3\"");
    test::ScopedEnvironmentVariable pathList("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", paths);
    test::ScopedEnvironmentVariable uriList("NAUTILUS_SCRIPT_SELECTED_URIS", uris);
    const ProgramRun run = runProgram("/bin/sh", {nautilusScript});
    EXPECT_EQ(run.status, 0) << run.err;
    // Name and content are checked in the order of the selection. The count that follows excludes
    // a fourth envelope, such as one for the decoy.
    for (const std::string& name : selected) {
        const ClipboardPayload payload = receive();
        ASSERT_TRUE(payload.files);
        EXPECT_EQ(payload.files->front().name, portableName(name));
        EXPECT_EQ(decoded(payload.files->front().content), "content of " + name);
    }
    EXPECT_EQ(envelopesKept(), selected.size());
}

// Started without a terminal (as a file manager starts it), a failure that no sheet shows is
// told to the desktop as well as written to standard error.
TEST_F(ShareCommandTest, FailuresThatNoSheetShowsAreToldToTheDesktopWithoutATerminal) {
    test::ScopedEnvironmentVariable display("DISPLAY", ":97");
    // QCoreApplication keeps references to argc and argv, so these variables have to outlive it.
    int argc = 1;
    char name[] = "share-test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    test::NotificationBus bus;
    const test::NotificationStandIn& standIn = bus.standIn;
    // The stand-in answers from this thread's event loop while the share runs.
    const auto runServing = [&](const std::vector<std::string>& arguments) {
        // The share runs on a thread of its own, because this thread has to keep serving. If it
        // waited for the program directly, the program's notification would get no answer.
        auto run = std::async(std::launch::async, [&] { return runShare(arguments); });
        while (run.wait_for(0s) != std::future_status::ready) {
            // Returns after at most 20 ms or so even when more events are pending, so that the end
            // of the share is noticed soon.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return run.get();
    };
    ProgramRun run = runServing({"notes"});
    EXPECT_EQ(run.status, 2);
    run = runServing({"--send", "--ui=none", "--json", "--html", (work() / "gone.html").string()});
    EXPECT_EQ(run.status, 1);
    // Found before the sheet exists, it is still the share's failure to load its item.
    std::vector<std::string> states;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        states.emplace_back(boost::json::parse(line).at("state").as_string());
    }
    EXPECT_EQ(states, (std::vector<std::string>{"preparing", "failed"}));

    // One notification for each of the two failed runs, the usage error and the missing file, and
    // no more.
    ASSERT_EQ(standIn.calls.size(), 2u);
    // In the desktop notification interface the arguments 0, 3 and 4 of the call are the name of
    // the application, the summary and the body.
    EXPECT_EQ(standIn.calls[0][0].toString(), "Quintarrow");
    EXPECT_EQ(standIn.calls[0][3].toString(), "Quintarrow could not share");
    EXPECT_TRUE(
        standIn.calls[0][4].toString().startsWith("'notes' is neither an existing file nor a URL"))
        << standIn.calls[0][4].toString().toStdString();
    EXPECT_EQ(standIn.calls[1][4].toString().toStdString(), ShareError::invalidFile().what());
}

// quintarrow-share is built without Qt and hands a share that needs the display to the program
// with Qt beside it; without that program it says so, and a share that needs no display works.
TEST(ShareDesktopHandOver, WithoutTheDesktopProgramADisplayShareSaysWhatIsMissing) {
    // The copy stands alone in its folder, so the search for the desktop program beside it has to
    // fail, whatever is installed elsewhere or lies beside the original.
    test::TemporaryFolder bin;
    const std::filesystem::path alone = bin.path() / "quintarrow-share";
    std::filesystem::copy_file(QUINTARROW_SHARE_PROGRAM, alone);
    test::ScopedEnvironmentVariable x11("DISPLAY", ":97");
    const ProgramRun run = runProgram(alone.string(), {"--clipboard", "--send"});
    EXPECT_EQ(run.status, 1);
    // The message gives the full path at which the program was expected, so the reader can see
    // what is missing and where.
    EXPECT_NE(run.err.find((bin.path() / "quintarrow-share-desktop").string() +
                           ", which cannot be started"),
              std::string::npos)
        << run.err;

    // Without a display, --help still works from the lonely copy, which shows that the desktop
    // program is needed for some shares and not for starting at all.
    test::ScopedEnvironmentVariable noDisplay("DISPLAY", std::nullopt);
    const ProgramRun help = runProgram(alone.string(), {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
}

// The clipboard's own bytes arrive, in the best of its real formats; the selection's
// bookkeeping targets are never taken for content.
TEST_F(ShareCommandTest, ClipboardArrivesAsItsBestRealFormatByteForByte) {
    test::VirtualDisplay display;
    test::ScopedEnvironmentVariable x11("DISPLAY", display.name());
    // As with standard input, just the signature makes this an image. The payload has to hold the
    // very bytes of the clipboard, so an image that was decoded and encoded again would fail.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pseudoRandomBytes(3000, 5);
    const std::string binary = pseudoRandomBytes(5000, 6);
    const std::string pdf = "%PDF-1.4\n" + pseudoRandomBytes(2000, 7);
    struct Case {
        std::string target;
        std::string bytes;
    };
    // Each row is a type offered by the program that copied, and the bytes it hands over. Text,
    // HTML and PNG have a field of their own in the payload, while the last two arrive as files.
    const std::vector<Case> cases = {
        {"UTF8_STRING", "Grüße vom Clipboard\nzweite Zeile"},
        {"text/html", "<p>Grüße <b>fett</b></p>"},
        {"image/png", png},
        {"application/octet-stream", binary},
        {"application/pdf", pdf},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.target);
        writeFile(work() / "clip", row.bytes);
        // Takes over the clipboard from the previous round, with the file "clip" rewritten first.
        // If an old offer were still in place, the comparison with the new bytes would fail.
        display.copy((work() / "clip").string(), row.target);
        share({"--clipboard"});
        const ClipboardPayload payload = receive();
        if (row.target == "UTF8_STRING") {
            EXPECT_EQ(payload.text, row.bytes);
        } else if (row.target == "text/html") {
            EXPECT_EQ(payload.html, row.bytes);
        } else if (row.target == "image/png") {
            ASSERT_TRUE(payload.png);
            EXPECT_EQ(decoded(*payload.png), row.bytes);
        } else {
            ASSERT_TRUE(payload.files);
            ASSERT_EQ(payload.files->size(), 1u);
            EXPECT_EQ(payload.files->front().size, static_cast<std::int64_t>(row.bytes.size()));
            // Compared as a whole: a mismatch here is kilobytes of binary.
            EXPECT_TRUE(decoded(payload.files->front().content) == row.bytes);
        }
    }
}

// On the desktops people use: what a Wayland program copied, in each form, arrives byte for
// byte from `--clipboard` with no window (data-control on sway and KWin, XWayland on Mutter).
class ShareOnCompositorTest : public ShareCommandTest,
                              public testing::WithParamInterface<test::HeadlessCompositor::Kind> {};

TEST_P(ShareOnCompositorTest, WhatAWaylandProgramCopiedArrivesByteForByte) {
    // The compositor is constructed first because the client refers to it, and both stay alive for
    // the whole test. DISPLAY and WAYLAND_DISPLAY are not touched in the test itself.
    const test::HeadlessCompositor compositor(GetParam());
    const test::CompositorClient client(compositor);
    // 300 000 bytes are more than a pipe holds by default on Linux, which is 64 KiB. The clipboard
    // arrives through a pipe on Wayland, so this image needs several reads and shows whether the
    // reader goes on until the end.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pseudoRandomBytes(300'000, 5);
    const std::string pdf = "%PDF-1.4\n" + pseudoRandomBytes(2000, 7);
    const std::string notes = pseudoRandomBytes(4000, 8);
    writeFile(work() / "notes.bin", notes);
    struct Case {
        std::string type;
        std::string bytes;
    };
    // The type text/uri-list appears twice with different results: a web address becomes a
    // bookmark, while a file address stands for the content of the file it names. The line end
    // after each address is part of that format and must not show up in the result.
    const std::vector<Case> cases = {
        {"text/plain;charset=utf-8", "Grüße vom Clipboard\nzweite Zeile"},
        {"text/html", "<p>Grüße <b>fett</b></p>"},
        {"image/png", png},
        {"text/uri-list", "https://example.com/a?b=1\r\n"},
        {"text/uri-list", "file://" + (work() / "notes.bin").string() + "\r\n"},
        {"application/pdf", pdf},
    };
    for (const Case& row : cases) {
        // The first 20 bytes are added because two rows have the same type and the trace could not
        // tell them apart.
        SCOPED_TRACE(row.type + " " + row.bytes.substr(0, 20));
        writeFile(work() / "clip", row.bytes);
        compositor.copy(work() / "clip", row.type);
        share({"--clipboard"});
        const ClipboardPayload payload = receive();
        if (row.type.starts_with("text/plain")) {
            EXPECT_EQ(payload.text, row.bytes);
        } else if (row.type == "text/html") {
            EXPECT_EQ(payload.html, row.bytes);
        } else if (row.type == "image/png") {
            ASSERT_TRUE(payload.png);
            EXPECT_TRUE(decoded(*payload.png) == row.bytes);
        } else if (row.bytes.starts_with("https:")) {
            ASSERT_TRUE(payload.bookmark);
            EXPECT_EQ(payload.bookmark->url, "https://example.com/a?b=1");
        } else {
            ASSERT_TRUE(payload.files);
            ASSERT_EQ(payload.files->size(), 1u);
            // For the file address the content of notes.bin is expected and not the address
            // itself. The PDF is compared with the copied bytes.
            EXPECT_TRUE(decoded(payload.files->front().content) ==
                        (row.type == "text/uri-list" ? notes : row.bytes));
        }
    }
}

// Runs the test once per compositor, so a failure on one of them is reported separately from the
// others.
INSTANTIATE_TEST_SUITE_P(Compositors, ShareOnCompositorTest,
                         testing::Values(test::HeadlessCompositor::Kind::sway,
                                         test::HeadlessCompositor::Kind::kwin,
                                         test::HeadlessCompositor::Kind::mutter),
                         test::compositorName);

// Where compositors offer the clipboard only to a focused window (Wayland without
// data-control), the share window reads it once it has focus: what a Wayland program copied
// arrives byte for byte. Mutter without XWayland is such a desktop; sway and KWin are made one.
class ShareWindowOnCompositorTest
    : public ShareCommandTest,
      public testing::WithParamInterface<test::HeadlessCompositor::Kind> {};

TEST_P(ShareWindowOnCompositorTest, ReadsTheClipboardOnceFocusedAndSendsItByteForByte) {
    const test::HeadlessCompositor compositor(GetParam());
    const test::CompositorClient client(compositor);
    // On Mutter it is enough to take DISPLAY away. The other two could read the clipboard without
    // a window, so there the variable below asks for the way that needs focus.
    const bool mutter = GetParam() == test::HeadlessCompositor::Kind::mutter;
    const test::ScopedEnvironmentVariable noX11("DISPLAY", std::nullopt);
    const test::ScopedEnvironmentVariable focusOnly(
        "QUINTARROW_CLIPBOARD",
        mutter ? std::nullopt : std::optional<std::string>("wayland-focus"));
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pseudoRandomBytes(300'000, 9);
    struct Case {
        std::string type;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"text/plain;charset=utf-8", "Grüße aus dem Fenster\nzweite Zeile"},
        {"image/png", png},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.type);
        writeFile(work() / "clip", row.bytes);
        compositor.copy(work() / "clip", row.type);
        // Goes through runShare, because share() would insert --ui=none. For the same reason the
        // status and the absence of secrets are checked here by hand. With --send nobody has to
        // press a button in the window.
        const std::vector<std::string> arguments{"--send", "--ui=window", "--clipboard"};
        const ProgramRun run = runShare(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        expectNoSecrets(arguments, run);
        const ClipboardPayload payload = receive();
        if (row.type == "image/png") {
            ASSERT_TRUE(payload.png);
            EXPECT_TRUE(decoded(*payload.png) == row.bytes);
        } else {
            EXPECT_EQ(payload.text, row.bytes);
        }
    }
}

// The same three compositors as above, since the window has to work both where focus is the only
// way and where it is merely chosen.
INSTANTIATE_TEST_SUITE_P(Compositors, ShareWindowOnCompositorTest,
                         testing::Values(test::HeadlessCompositor::Kind::sway,
                                         test::HeadlessCompositor::Kind::kwin,
                                         test::HeadlessCompositor::Kind::mutter),
                         test::compositorName);

// A share window that the compositor offers no clipboard (a seat without a keyboard gives no
// window keyboard focus) says why within a few seconds and sends nothing, as a share without
// the window says at once.
TEST_F(ShareCommandTest, AShareWindowOfferedNoClipboardSaysWhyAndSendsNothing) {
    using test::HeadlessCompositor;
    // The seat without a keyboard creates the failure: the window can become active but never gets
    // the keyboard focus that comes with a clipboard offer. Nothing is copied in this test, as the
    // result does not depend on it.
    const HeadlessCompositor compositor(HeadlessCompositor::Kind::mutter,
                                        HeadlessCompositor::Seat::withoutKeyboard);
    const test::CompositorClient client(compositor);
    const test::ScopedEnvironmentVariable focusOnly("QUINTARROW_CLIPBOARD", "wayland-focus");
    struct Case {
        std::string interface;
        std::string error;
    };
    // The window has to wait before it can tell that no offer comes, so its message names the 5
    // seconds. Without a window the outcome is clear from the start, and the message points to
    // --ui=window instead.
    const std::vector<Case> cases = {
        {"--ui=window",
         "The clipboard cannot be read on this desktop: the window became active, but the "
         "compositor offered it no clipboard within 5 seconds."},
        {"--ui=none",
         "The clipboard cannot be read on this desktop: on Wayland without data-control only a "
         "focused window can read it (the share window does: use --ui=window)."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.interface);
        const ProgramRun run = runShare({"--send", row.interface, "--clipboard"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
    }
    EXPECT_EQ(envelopesKept(), 0u);
}

// Where nothing reaches the clipboard (a compositor without data-control, no XWayland), the
// share says why and sends nothing, rather than taking the clipboard for empty.
TEST_F(ShareCommandTest, WhereNothingReachesTheClipboardTheShareSaysWhy) {
    const test::HeadlessCompositor compositor(test::HeadlessCompositor::Kind::mutter);
    const test::CompositorClient client(compositor);
    // Takes away the last way to the clipboard. Mutter offers no data-control, and without DISPLAY
    // the program cannot ask XWayland either.
    const test::ScopedEnvironmentVariable noX11("DISPLAY", std::nullopt);
    const ProgramRun run = runShare({"--send", "--ui=none", "--clipboard"});
    EXPECT_EQ(run.status, 1);
    // The message names both ways that were missing and the one that remains. Reporting an empty
    // clipboard would send the user looking in the wrong place.
    EXPECT_NE(run.err.find("The clipboard cannot be read on this desktop: the Wayland compositor "
                           "offers no data-control, and no X11 display (XWayland) is set in "
                           "DISPLAY; the share window can read it once it has focus (use "
                           "--ui=window)."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(envelopesKept(), 0u);
}

// A clipboard that cannot be read whole is a failure with a reason: nothing is sent, and
// nothing read from it is left on disk.
TEST_F(ShareCommandTest, AClipboardThatCannotBeReadWholeIsRefusedWithAReason) {
    test::VirtualDisplay display;
    test::ScopedEnvironmentVariable x11("DISPLAY", display.name());
    // Without this a Wayland session of whoever runs the tests could be asked instead of the
    // virtual X11 display, whose clipboard the holder controls.
    test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", std::nullopt);
    struct Case {
        std::vector<std::string> holder;
        std::string error;
    };
    // Three ways to fail: no answer at all, an end in the middle of the data, and too much data.
    // The last one offers 100 000 000 bytes against a limit of 33 554 432, so the program has to
    // stop because of the size and not because the holder failed.
    const std::vector<Case> cases = {
        {{"silent", "text/html"},
         "The clipboard could not be read: the program that holds the clipboard did not send its "
         "text/html within 5 seconds."},
        {{"dies", "image/png", std::to_string(10 * MiB)},
         "The clipboard could not be read: the program that held the clipboard ended while its "
         "image/png was read."},
        {{"serves", "application/pdf", std::to_string(100'000'000)},
         "The shared file is unavailable or exceeds the 32 MiB manual-transfer limit."},
    };
    // Lists the temporary items by the start of their names in the system's temporary folder,
    // which other programs use as well.
    auto leftovers = [] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
            if (entry.path().filename().string().starts_with("quintarrow-item-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    };
    // Taken before the first share and compared at the end, so that items already present from
    // elsewhere do not count against this test.
    const auto before = leftovers();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.holder.front());
        std::vector<std::string> command{QUINTARROW_X11_HOLDER};
        command.insert(command.end(), row.holder.begin(), row.holder.end());
        // Lives for one round of the loop, so each case has a clipboard holder of its own while
        // the share runs.
        const test::LineProgram holder(command);
        const ProgramRun run = runShare({"--send", "--ui=none", "--clipboard"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(row.error), std::string::npos) << run.err;
    }
    EXPECT_EQ(envelopesKept(), 0u);
    EXPECT_EQ(leftovers(), before);
}

// A clipboard holding several files shares the first and says that the others are not.
TEST_F(ShareCommandTest, OfSeveralCopiedFilesTheFirstIsSharedAndTheShareSaysSo) {
    test::VirtualDisplay display;
    test::ScopedEnvironmentVariable x11("DISPLAY", display.name());
    test::ScopedEnvironmentVariable wayland("WAYLAND_DISPLAY", std::nullopt);
    writeFile(work() / "first.txt", "first");
    writeFile(work() / "second.txt", "second");
    // Two file addresses in one list, each ended by a carriage return and a line feed, as a file
    // manager would copy two files.
    writeFile(work() / "list", "file://" + (work() / "first.txt").string() + "\r\nfile://" +
                                   (work() / "second.txt").string() + "\r\n");
    display.copy((work() / "list").string(), "text/uri-list");
    // share() expects exit status 0, so the note on the second file is a remark on standard error
    // and not a failure.
    const ProgramRun run = share({"--clipboard"});
    EXPECT_NE(run.err.find("the clipboard holds 2 addresses; only the first is shared"),
              std::string::npos)
        << run.err;
    const ClipboardPayload payload = receive();
    ASSERT_TRUE(payload.files);
    ASSERT_EQ(payload.files->size(), 1u);
    EXPECT_EQ(decoded(payload.files->front().content), "first");
}

/// The node of sway's tree, anywhere under `node`, with the name given.
const boost::json::object* swayNode(const boost::json::object& node, std::string_view name) {
    // The type is checked before the comparison, as a node may have a null for its name. The node
    // itself is tried first and its descendants after it.
    if (const auto* found = node.if_contains("name");
        found && found->is_string() && found->as_string() == name) {
        return &node;
    }
    // Goes down into tiled children first and floating ones second, so the window is found
    // wherever sway has put it. The result points into the tree that was passed in and is valid
    // only while that tree is neither changed nor destroyed.
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (const auto* list = node.if_contains(children); list && list->is_array()) {
            for (const auto& child : list->as_array()) {
                if (const auto* hit = swayNode(child.as_object(), name)) return hit;
            }
        }
    }
    return nullptr;
}

// On a tiling compositor the share window floats at its own size, as a dialog does, instead of
// being stretched over the screen.
TEST(ShareWindowOnSway, FloatsAtItsOwnSize) {
    const test::HeadlessCompositor compositor(test::HeadlessCompositor::Kind::sway);
    const test::CompositorClient client(compositor);
    // Makes Qt connect through Wayland, as with XWayland sway would treat the window by other
    // rules.
    const test::ScopedEnvironmentVariable wayland("QT_QPA_PLATFORM", "wayland");
    test::PtyChild share({QUINTARROW_SHARE_PROGRAM, "--ui=window", "--text", "hello"});
    const boost::json::object* window = nullptr;
    // Declared outside the loop because window points into it. The loop ends once a window is
    // found, so the tree is not replaced while the pointer is in use.
    boost::json::value tree;
    // Up to 100 attempts with 100 ms in between, so the window has about 10 s to appear.
    for (int attempt = 0; attempt < 100 && !window; ++attempt) {
        std::this_thread::sleep_for(100ms);
        boost::system::error_code error;
        // With an error code instead of an exception, an answer that cannot be parsed just leads
        // to the next attempt.
        tree = boost::json::parse(compositor.swayTree(), error);
        if (!error && tree.is_object()) window = swayNode(tree.as_object(), "quintarrow-share");
    }
    ASSERT_TRUE(window) << boost::json::serialize(tree);
    // The type is how sway tells a floating window from a tiled one. The size is that of the
    // window's content, so the borders sway draws do not count.
    EXPECT_EQ(window->at("type"), "floating_con");
    EXPECT_EQ(window->at("window_rect").at("width"), 440);
    EXPECT_EQ(window->at("window_rect").at("height"), 250);
    // No --send was given, so the window would wait for a button that nobody presses.
    share.signal(SIGTERM);
    share.wait();
}

// The terminal sheet on a real terminal, with a preview that is one long unbroken word.
class TerminalShareTest : public ShareCommandTest {
protected:
    // Without --send the sheet waits for a key, which each test then types. The word of 100 000
    // letters has no place for a line break, so laying it out for the preview is the expensive
    // case, and keys have to work in spite of it.
    test::PtyChild start() {
        return test::PtyChild(
            {QUINTARROW_SHARE_PROGRAM, "--ui=terminal", "--text", std::string(100'000, 'w')});
    }

    // Ends promptly as cancelled, with the terminal as it was.
    static void expectCancelled(test::PtyChild& child) {
        // The wait of 10 s is what "promptly" means here. WIFEXITED makes sure that the program
        // ended by itself with 130, because a program killed by a signal could not have put the
        // terminal back.
        const int status = child.wait(10s);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 130);
        child.expectModesRestored();
    }
};

TEST_F(TerminalShareTest, EscapeAndCtrlCEndALongWordsShareOnceReady) {
    // The bytes a terminal sends for Escape and Ctrl-C. They are typed into the terminal and no
    // signal is sent by the test, so the program has to act on the key itself or on the signal the
    // terminal makes of it.
    for (const char* key : {"\x1b", "\x03"}) {
        SCOPED_TRACE(key[0] == 3 ? "Ctrl-C" : "Escape");
        auto child = start();
        // On failure the size of the output is printed and not the output, which would be many
        // screens of the same letter.
        ASSERT_TRUE(child.waitFor("Ready to send", 60s)) << child.output().size();
        child.type(key);
        expectCancelled(child);
    }
    EXPECT_EQ(envelopesKept(), 0u);
}

TEST_F(TerminalShareTest, CtrlCEndsTheShareWhileSending) {
    // Keeps the share in its sending state, since an answering relay could complete it before the
    // keys are typed.
    const int listener = useSilentRelay();
    auto child = start();
    ASSERT_TRUE(child.waitFor("Ready to send", 60s));
    child.type("\r");
    // Waits for the sheet of the sending state, so that the keys that follow are not taken as
    // answers to the earlier one.
    ASSERT_TRUE(child.waitFor("Sending encrypted clipboard…", 30s));
    // Escape does nothing while Cancel is disabled; Ctrl-C still ends the share.
    child.type("\x1b");
    child.type("\x03");
    expectCancelled(child);
    ::close(listener);
}

// The terminal sheet of each share of a selection: Escape cancels the item on screen and the
// next one's sheet comes; Ctrl-C, or SIGINT or SIGTERM to the command, stops the whole batch.
TEST_F(TerminalShareTest, CtrlCOrASignalStopsAWholeBatchAndEscapeOnlyItsItem) {
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) writeFile(work() / name, name);
    // Each part starts its own batch of the same three files, as the first one is used up when it
    // ends.
    const auto batch = [&] {
        return test::PtyChild({QUINTARROW_SHARE_PROGRAM, "--ui=terminal", "--each",
                               (work() / "one.txt").string(), (work() / "two.txt").string(),
                               (work() / "three.txt").string()});
    };
    {
        auto child = batch();
        ASSERT_TRUE(child.waitFor("one.txt"));
        ASSERT_TRUE(child.waitFor("Ready to send"));
        child.type("\x1b");
        ASSERT_TRUE(child.waitFor("Cancelled."));
        // The next item's sheet: "Ready to send" once more after the first one ended.
        const std::string first = child.output().substr(0, child.output().find("Cancelled."));
        // The sheet may be drawn more than once, and each drawing can repeat the words. Counting
        // them up to the first "Cancelled." tells how many belong to the first item: with two of
        // them, the wait below is for the third, which must come from the second sheet.
        std::size_t readies = 0;
        for (std::size_t at = first.find("Ready to send"); at != std::string::npos;
             at = first.find("Ready to send", at + 1)) {
            ++readies;
        }
        ASSERT_TRUE(child.waitFor("Ready to send", 30s, readies + 1));
        ASSERT_TRUE(child.waitFor("two.txt"));
        // The second sheet gets Ctrl-C. That must end the batch, so the name of the third file
        // never appears, and "Cancelled." stands there twice, once for each item that had a sheet.
        child.type("\x03");
        expectCancelled(child);
        EXPECT_EQ(child.output().find("three.txt"), std::string::npos);
        EXPECT_EQ(child.count("Cancelled."), 2u);
    }
    // Here the signal comes from outside while the first sheet is open. The second name must not
    // appear at all, and the exit is the same as for the key.
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto child = batch();
        ASSERT_TRUE(child.waitFor("Ready to send"));
        child.signal(signal);
        expectCancelled(child);
        EXPECT_EQ(child.output().find("two.txt"), std::string::npos);
    }
    EXPECT_EQ(envelopesKept(), 0u);
}

// Once sent, the sheet's last drawing gives way to a line that says so.
TEST_F(TerminalShareTest, TheLastLineSaysWhatHappened) {
    test::PtyChild child({QUINTARROW_SHARE_PROGRAM, "--ui=terminal", "--text", "final words"});
    ASSERT_TRUE(child.waitFor("Ready to send", 60s));
    child.type("\r");
    // Leaves time for the relay to acknowledge, and fails if the program stays open after sending.
    const int status = child.wait(30s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    child.expectModesRestored();
    const std::string& output = child.output();
    const std::size_t sent = output.rfind("Sent: final words");
    ASSERT_NE(sent, std::string::npos);
    // The last drawing of the sheet has to come before the final line; a late redraw would write
    // over it.
    EXPECT_GT(sent, output.rfind("Sending encrypted clipboard…"));
    // Drawn in the sheet's place: the rows of the sheet below it are cleared.
    EXPECT_NE(output.find("\x1b[K", sent), std::string::npos);
    EXPECT_EQ(receive().text, "final words");
}

}  // namespace
}  // namespace quintarrow
