/*
 * Checks how a shared file URL becomes a name and bytes in memory, and that whatever cannot be
 * read within the transfer limit is refused with the invalidFile error. Besides plain files the
 * tests use folders, sockets, devices and named pipes, since a size looked up beforehand says
 * little about those. The last tests cover the asynchronous variant, which reads on a background
 * executor and brings its result or error back to the main loop.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <thread>

#include "platform/FileUrl.h"
#include "platform/MainThread.h"
#include "settings/ShareError.h"
#include "share/SharedFile.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

// Writes in blocks of 1 MiB so that large files do not need a buffer of their full size. For 2 MiB
// + 1 byte the loop writes two full blocks and then a single byte; for 0 it leaves an empty file.
void writeFile(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'q');
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// True just for the invalidFile kind. A successful read or another kind of ShareError gives false,
// and other exceptions pass through to the test.
bool refused(const boost::urls::url& url) {
    try {
        readSharedFile(url, std::nullopt);
        return false;
    } catch (const ShareError& error) {
        return error.kind() == ShareError::Kind::invalidFile;
    }
}

class SharedFileTest : public testing::Test {
protected:
    std::filesystem::path path(const std::string& name) const { return m_folder.path() / name; }

    test::TemporaryFolder m_folder;
};

TEST_F(SharedFileTest, ReadsUpToTheCapAndNoFurther) {
    writeFile(path("empty"), 0);
    writeFile(path("exact"), manualTransferLimit);
    // One byte more than the previous file, which pins the limit as inclusive.
    writeFile(path("over"), manualTransferLimit + 1);

    EXPECT_TRUE(readSharedFile(fileURL(path("empty")), std::nullopt).data.empty());
    const SharedFile exact = readSharedFile(fileURL(path("exact")), std::nullopt);
    EXPECT_EQ(exact.data.size(), manualTransferLimit);
    EXPECT_EQ(exact.data.back(), 'q');
    EXPECT_TRUE(refused(fileURL(path("over"))));
}

TEST_F(SharedFileTest, RefusesWhatIsNoReadableFile) {
    std::filesystem::create_directory(path("folder"));
    std::filesystem::create_symlink(path("nowhere"), path("dangling"));
    // A socket cannot be opened for reading, even by root.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path("socket").string();
    // sun_path is a short fixed array, and a long temporary path would overrun it in the copy
    // below. Strictly less leaves room for the terminating zero that the initialisation put there.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    for (const std::string name : {"missing", "folder", "dangling", "socket"}) {
        EXPECT_TRUE(refused(fileURL(path(name)))) << name;
    }
    ::close(sock);
    // Opens, but every read fails (address 0 is never mapped), even for root.
    EXPECT_TRUE(refused(fileURL("/proc/self/mem")));
    EXPECT_TRUE(refused(boost::urls::url("https://example.com/file.txt")));
    EXPECT_TRUE(refused(boost::urls::url("file://elsewhere/etc/hostname")));
}

TEST_F(SharedFileTest, RefusesAFileWithoutReadPermission) {
    writeFile(path("secret"), 10);
    std::filesystem::permissions(path("secret"), std::filesystem::perms::none);
    const boost::urls::url url = fileURL(path("secret"));
    if (::geteuid() != 0) {
        EXPECT_TRUE(refused(url));
        return;
    }
    // Permission bits do not stop root: try as an unprivileged user in a child process, which
    // can read a file that allows it, and must be refused the one that does not.
    writeFile(path("public"), 10);
    // The child needs search permission on the folder to reach either file by path. Without it
    // both would be refused and the test would prove nothing.
    std::filesystem::permissions(m_folder.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(path("public"), std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid the process is no longer root and may not change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // The separate exit codes tell a failed switch of user, an unreadable public file and a
        // wrongly readable secret file apart. The child leaves through _exit so that it does not
        // run the fixture's cleanup, which belongs to the parent.
        if (refused(fileURL(path("public")))) ::_exit(3);
        ::_exit(refused(url) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SharedFileTest, RefusesEndlessDevicesAfterTheCap) {
    // The device never reports an end, so this returns only because reading stops once the cap is
    // passed.
    EXPECT_TRUE(refused(fileURL("/dev/zero")));
}

TEST_F(SharedFileTest, RefusesAPipeThatDeliversMoreThanTheCapWithoutDrainingIt) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    std::size_t pipeSize = 0;
    // Opening a pipe for writing blocks until a reader opens it, so the writer needs a thread of
    // its own.
    std::thread writer([&] {
        const int fd = ::open(path("fifo").c_str(), O_WRONLY);
        pipeSize = static_cast<std::size_t>(::fcntl(fd, F_GETPIPE_SZ));
        const std::string block(64 * 1024, 'p');
        // Writes until the reader goes away: a reader that drained the pipe would never end.
        for (;;) {
            const ssize_t n = ::write(fd, block.data(), block.size());
            // SIGPIPE is ignored, so once the reader has closed its end the write returns -1
            // instead of killing the test program.
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    EXPECT_TRUE(refused(fileURL(path("fifo"))));
    // The two counters are plain variables set by the thread and may be read only after the join.
    writer.join();
    EXPECT_GT(written, manualTransferLimit);
    // The reader needs at most one byte beyond the limit to know that it is exceeded. What the
    // pipe buffer still holds and one block of slack come on top.
    EXPECT_LE(written, manualTransferLimit + 1 + pipeSize + 64 * 1024);
}

TEST_F(SharedFileTest, ReadsAPipeWithSmallContentLikeAFile) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(path("fifo"), std::ios::binary) << "piped"; });
    const SharedFile file = readSharedFile(fileURL(path("fifo")), std::nullopt);
    writer.join();
    EXPECT_EQ(std::string(file.data.begin(), file.data.end()), "piped");
    EXPECT_EQ(file.name, "fifo");
}

TEST_F(SharedFileTest, NamesTheFileBySuggestedNameElseByDecodedLastComponent) {
    writeFile(path("my report%.txt"), 3);
    const boost::urls::url url = fileURL(path("my report%.txt"));
    EXPECT_EQ(readSharedFile(url, std::nullopt).name, "my report%.txt");
    // An empty suggestion is still a suggestion; the name from the URL is used when there is none
    // at all.
    EXPECT_EQ(readSharedFile(url, std::string()).name, "");
    EXPECT_EQ(readSharedFile(url, std::string("given/name")).name, "given/name");
}

// The read must not run on the main thread: the pipe is opened for reading while the main loop
// is free, and only then does the test write into it.
TEST_F(SharedFileTest, ReadFileReadsInTheBackgroundAndResumesOnTheMainThread) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    boost::asio::io_context main;
    std::optional<SharedFile> result;
    bool resumedOnMain = false;
    boost::asio::co_spawn(
        main,
        [&]() -> boost::asio::awaitable<void> {
            result = co_await readFile(fileURL(path("fifo")), "piped.txt", backgroundExecutor());
            resumedOnMain = isMainThread();
        },
        [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
    int fd = -1;
    ASSERT_TRUE(test::runUntil(main, [&] {
        // A non-blocking open for writing fails while nobody has the pipe open for reading, so
        // success proves that the background read has started. If the read ran on the main thread
        // it would block there, and this condition would not be tried again.
        fd = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    }));
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    // Closing the write end gave the reader its end of file; without that the read would keep
    // waiting for more.
    ASSERT_TRUE(test::runUntil(main, [&] { return result.has_value(); }));
    EXPECT_TRUE(resumedOnMain);
    EXPECT_EQ(result->name, "piped.txt");
    EXPECT_EQ(result->data, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST_F(SharedFileTest, ReadFilePassesOnTheRefusal) {
    boost::asio::io_context main;
    EXPECT_THROW(
        test::runTask(main, readFile(fileURL(path("missing")), std::nullopt, backgroundExecutor())),
        ShareError);
}

}  // namespace
}  // namespace quintarrow
