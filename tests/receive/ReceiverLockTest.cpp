/*
 * Checks that one receiver at a time holds the lock of a state folder, and that the lock goes when
 * its holder does. The lock is asked for with the path of the handled-envelopes record, and that
 * file's parent is the folder being locked. A forked child plays the second receiver and answers
 * through its exit status. The same process also tries a second time, since a lock that only kept
 * out other processes would not be enough.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "receive/ReceiverLock.h"
#include "support/TemporaryFolder.h"

namespace quintarrow {
namespace {

// Whether a child process (a second receiver) could take the lock.
bool childCanLock(const std::filesystem::path& handled) {
    const pid_t child = fork();
    if (child == 0) {
        // Both ways out use _exit, so the child never returns into the test run it was forked
        // from.
        try {
            ReceiverLock lock(handled);
            _exit(0);
        } catch (const std::exception&) {
            _exit(1);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal counts as one that could not lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ReceiverLock, OneReceiverPerStateFolder) {
    test::TemporaryFolder state;
    const auto handled = state.path() / "quintarrow" / "handled-envelopes";
    {
        ReceiverLock first(handled);
        // The folder is made private, as the record in it is.
        struct stat info {};
        ASSERT_EQ(stat(handled.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        // Forked while `first` is alive, so the refusal comes from a lock held by the parent.
        EXPECT_FALSE(childCanLock(handled));
        try {
            ReceiverLock second(handled);
            ADD_FAILURE() << "a second lock in the same process was taken";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Another quintarrow receive is running with the state folder " +
                          handled.parent_path().string() +
                          "; it already handles what arrives. Stop it first.");
        }
        // Another state folder is another receiver's.
        EXPECT_TRUE(childCanLock(state.path() / "other" / "handled-envelopes"));
    }
    // Let go with its holder.
    EXPECT_TRUE(childCanLock(handled));
}

TEST(ReceiverLock, AFolderThatCannotHoldTheLockSaysSo) {
    test::TemporaryFolder state;
    const auto blocked = state.path() / "file";
    { std::ofstream(blocked) << "not a folder"; }
    // A path component is a regular file, so the state folder cannot be made. This must be an
    // error and not a receiver that runs without its lock.
    EXPECT_THROW(ReceiverLock(blocked / "quintarrow" / "handled-envelopes"), std::runtime_error);
}

}  // namespace
}  // namespace quintarrow
