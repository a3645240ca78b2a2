#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/RelayCommand.h"
#include "support/TemporaryFolder.h"

// POSIX leaves it to the program to declare this; it is handed to posix_spawn so that the child
// runs with the test's own environment.
extern char** environ;

namespace quintarrow {
namespace {

// Splits on whitespace alone, without quoting, so a test argument can hold no space and can't be
// empty. An empty line gives no words, which is how the dispatch test runs the program without a
// command.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream stream(line);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

TEST(RelayCommand, ReadsListenAddressAndFiles) {
    // Mixes both spellings on purpose: "--name value" and "--name=value" must be read alike.
    auto options = parseRelayCommand(
        split("--listen 127.0.0.1:8765 --token-file /t --tls-cert=/c.pem --tls-key /k.pem"));
    EXPECT_EQ(options.address, "127.0.0.1");
    EXPECT_EQ(options.port, 8765);
    EXPECT_EQ(options.tokenFile, "/t");
    EXPECT_EQ(options.certificateFile, "/c.pem");
    EXPECT_EQ(options.keyFile, "/k.pem");

    // The brackets only part the address from the port and are not kept: "[::1]:0" gives "::1" and
    // 0. Port 0 must stay acceptable, since the test that runs the real program listens on it to
    // get a free port from the system.
    options = parseRelayCommand(split("--token-file=/t --listen=[::1]:0"));
    EXPECT_EQ(options.address, "::1");
    EXPECT_EQ(options.port, 0);
    // What holds when the options are left out: an empty store and seven days, that is 168 hours.
    EXPECT_EQ(options.store, "");
    EXPECT_EQ(options.keepFor, std::chrono::hours(24 * 7));
    // Help must parse without the otherwise required --listen and --token-file.
    EXPECT_TRUE(parseRelayCommand(split("--help")).help);

    options = parseRelayCommand(
        split("--listen 127.0.0.1:1 --token-file /t --store unix:/run/redis.sock --keep-for 36h "
              "--room-limit 8M --memory-limit 2G --queue-limit 512K --max-connections 10 "
              "--max-connections-per-address 3"));
    EXPECT_EQ(options.store, "unix:/run/redis.sock");
    EXPECT_EQ(options.keepFor, std::chrono::hours(36));
    // Size suffixes count in powers of 1024: 8M is 8 << 20 = 8388608 and 512K is 512 << 10 =
    // 524288. For 2G the shift is done in std::size_t, because 2 << 30 = 2147483648 doesn't fit a
    // 32-bit int.
    EXPECT_EQ(options.roomByteLimit, 8u << 20);
    EXPECT_EQ(options.totalByteLimit, std::size_t{2} << 30);
    EXPECT_EQ(options.queueByteLimit, 512u << 10);
    EXPECT_EQ(options.maxConnections, 10u);
    EXPECT_EQ(options.maxConnectionsPerAddress, 3u);
    // "memory" names the default explicitly and gives the same empty store as leaving the option
    // out.
    EXPECT_EQ(parseRelayCommand(split("--listen 127.0.0.1:1 --token-file /t --store memory")).store,
              "");
}

TEST(RelayCommand, RefusesBadCommandLines) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    // Messages are compared whole, so a change of wording in the parser has to be made here too.
    // Near misses have their own rows: "7" lacks a unit while "7w" has an unknown one, and 70000
    // is above the highest port, 65535.
    const Case cases[] = {
        {"--token-file /t", "--listen ADDRESS:PORT is required."},
        {"--listen 127.0.0.1:1", "--token-file FILE is required."},
        {"--listen localhost:80 --token-file /t", "'localhost' is not a numeric IP address."},
        {"--listen ::1:80 --token-file /t",
         "An IPv6 address goes in brackets: --listen [::1]:8765."},
        {"--listen 127.0.0.1:70000 --token-file /t", "'70000' is not a port number."},
        {"--listen 127.0.0.1 --token-file /t", "--listen needs ADDRESS:PORT, e.g. 127.0.0.1:8765."},
        {"--listen 127.0.0.1:1 --token-file /t --tls-cert /c",
         "--tls-cert and --tls-key go together."},
        {"--listen 127.0.0.1:1 --token-file", "--token-file needs a value."},
        {"--listen 127.0.0.1:1 --token-file /t --verbose", "unknown option '--verbose'."},
        {"--help=yes", "--help takes no value."},
        {"--listen 127.0.0.1:1 --token-file /t --keep-for 7",
         "'7' needs a unit for --keep-for, e.g. 7d or 12h."},
        {"--listen 127.0.0.1:1 --token-file /t --keep-for 7w",
         "'7w' is not a value for --keep-for."},
        {"--listen 127.0.0.1:1 --token-file /t --room-limit 1T",
         "'1T' is not a value for --room-limit."},
        {"--listen 127.0.0.1:1 --token-file /t --queue-limit M",
         "'M' is not a value for --queue-limit."},
        {"--listen 127.0.0.1:1 --token-file /t --max-connections 0",
         "--max-connections must be at least 1."},
        {"--listen 127.0.0.1:1 --token-file /t --max-connections -1",
         "'-1' is not a value for --max-connections."},
    };
    for (const auto& row : cases) {
        try {
            parseRelayCommand(split(row.arguments));
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining rows are still tried.
            ADD_FAILURE() << row.arguments << " was accepted";
        } catch (const UsageError& error) {
            EXPECT_STREQ(error.what(), row.message) << row.arguments;
        }
    }
}

TEST(RelayCommand, ReadsOneTokenALine) {
    test::TemporaryFolder folder;
    // Each call replaces the file. The stream is a temporary that is closed at the end of its
    // statement, so the text is on disk before the path is returned; binary mode keeps "\r\n" as
    // written.
    auto write = [&](const std::string& text) {
        std::ofstream(folder.path() / "token", std::ios::binary) << text;
        return folder.path() / "token";
    };
    using Tokens = std::vector<std::string>;
    EXPECT_EQ(readTokenFile(write("s3cret\n")), Tokens{"s3cret"});
    EXPECT_EQ(readTokenFile(write("s3cret\r\n")), Tokens{"s3cret"});
    EXPECT_EQ(readTokenFile(write("s3cret")), Tokens{"s3cret"});
    // Only line ends are cut off. Spaces belong to the token, and blank lines are skipped rather
    // than read as empty tokens.
    EXPECT_EQ(readTokenFile(write(" s3cret \n\n")), Tokens{" s3cret "});
    EXPECT_EQ(readTokenFile(write("one\r\n\ntwo\nthree")), (Tokens{"one", "two", "three"}));
    // A file with no bytes and files of nothing but line ends are refused with the same message,
    // instead of giving an empty list.
    for (const std::string& empty : {std::string(), std::string("\n"), std::string("\r\n\n")}) {
        try {
            readTokenFile(write(empty));
            ADD_FAILURE() << "an empty token file was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "The token file " + (folder.path() / "token").string() + " holds no token.");
        }
    }
    EXPECT_THROW(readTokenFile(folder.path() / "missing"), std::runtime_error);
}

TEST(CommandLine, DispatchesAndReportsUsageErrorsWithStatusTwo) {
    int relayCalls = 0;
    // The handler can end in three ways, picked by its first argument: a normal return, a
    // UsageError, or another exception. The count shows which command lines reached it.
    const std::vector<Subcommand> subcommands = {
        {"relay", "Run a relay",
         [&](std::span<const std::string> arguments, std::ostream&, std::ostream&) {
             ++relayCalls;
             if (!arguments.empty() && arguments[0] == "bad") throw UsageError("bad argument.");
             if (!arguments.empty() && arguments[0] == "fail") {
                 throw std::runtime_error("it broke.");
             }
             return 0;
         }},
    };
    struct Case {
        const char* arguments;
        int status;
        const char* out;
        const char* err;
    };
    // The texts are searched for within the output, so an empty one matches anything. The check
    // for status 0 below closes that gap for errors: a successful run must write nothing to err.
    const Case cases[] = {
        {"", 2, "", "Usage: quintarrow <command>"},
        {"--help", 0, "  relay   Run a relay", ""},
        {"--version", 0, "quintarrow 0.1.0\n", ""},
        {"frobnicate", 2, "", "quintarrow: unknown command 'frobnicate'."},
        {"relay", 0, "", ""},
        {"relay bad", 2, "", "quintarrow relay: bad argument.\nRun 'quintarrow relay --help'"},
        {"relay fail", 1, "", "quintarrow relay: it broke.\n"},
    };
    for (const auto& row : cases) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(dispatch("quintarrow", subcommands, split(row.arguments), out, err), row.status)
            << row.arguments;
        EXPECT_NE(out.str().find(row.out), std::string::npos) << row.arguments << out.str();
        EXPECT_NE(err.str().find(row.err), std::string::npos) << row.arguments << err.str();
        if (row.status == 0) {
            EXPECT_EQ(err.str(), "") << row.arguments;
        }
    }
    // Three rows name the relay command, and its failures count as calls too; help, version and
    // the unknown command must not reach the handler.
    EXPECT_EQ(relayCalls, 3);
}

/// The real command: it says where it listens, never the token, and SIGTERM ends it with 0.
TEST(RelayCommand, ServesUntilSigtermAndKeepsTheTokenToItself) {
    test::TemporaryFolder folder;
    const std::string token = "token-that-must-not-show";
    std::ofstream(folder.path() / "token") << token << "\n";
    const std::string program = QUINTARROW_BINARY_DIR "/src/app/quintarrow";
    const std::string tokenFile = (folder.path() / "token").string();
    std::vector<std::string> arguments = {program,       "relay",        "--listen",
                                          "127.0.0.1:0", "--token-file", tokenFile};
    // posix_spawn wants mutable char pointers ended by a null pointer. They point into
    // `arguments`, which must therefore stay unchanged until the child is started.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int output[2];
    // With O_CLOEXEC the child loses both original pipe ends when the program starts. The copies
    // made by dup2 don't carry the flag, so standard output and standard error stay open and share
    // the one pipe.
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this end open, reading would never see the end of the stream after the
    // child exits.
    close(output[1]);

    // Collects output until `wanted` appears, the stream ends, reading fails or 20 seconds pass
    // with nothing to read. It returns what it has in each case, so a silent child shows up as a
    // failed check below and not as a hang.
    auto readUntil = [&](const std::string& wanted) {
        std::string text;
        std::array<char, 256> chunk{};
        while (text.find(wanted) == std::string::npos) {
            pollfd ready{output[0], POLLIN, 0};
            if (poll(&ready, 1, 20000) <= 0) break;
            auto size = read(output[0], chunk.data(), chunk.size());
            if (size <= 0) break;
            text.append(chunk.data(), std::size_t(size));
        }
        return text;
    };
    // The first line tells that the relay is up. A SIGTERM sent before the program handles it
    // would kill the child, and WIFEXITED would then be false.
    auto started = readUntil("\n");
    EXPECT_TRUE(started.starts_with("Quintarrow relay listening on ws://127.0.0.1:")) << started;
    kill(child, SIGTERM);
    auto stopped = readUntil("Stopping the relay.\n");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(output[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Joined before the search, so that a token split between the two reads would be found as
    // well.
    EXPECT_EQ((started + stopped).find(token), std::string::npos);
}

}  // namespace
}  // namespace quintarrow
