/*
 * Drives coroutines on an io_context while a second thread completes them through a one-shot
 * handle, and checks the possible endings: a value, an exception, or a handle destroyed unused. In
 * each case the coroutine suspends, its callback starts a thread that owns the handle, and runTask
 * gives back the value or throws. The thread is joined after the task has ended.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/MainThread.h"
#include "platform/OneShotResumption.h"
#include "support/MainLoop.h"

namespace quintarrow {
namespace {

// suspendUntilResumed is given this function itself, not its result.
std::exception_ptr droppedError() { return std::make_exception_ptr(std::runtime_error("dropped")); }

// The task suspends, a callback on another thread resumes it; the task must continue on the
// main loop's thread.
TEST(OneShotResumption, FirstResumptionWinsAndTheTaskContinuesOnItsExecutor) {
    boost::asio::io_context main;
    std::thread callback;
    // Starts as true, so the final check passes only if the thread has run and its second call was
    // refused.
    bool secondAccepted = true;
    const int value = test::runTask(main, [&]() -> boost::asio::awaitable<int> {
        const int result =
            co_await suspendUntilResumed<int>(droppedError, [&](OneShotResumption<int> resumption) {
                callback = std::thread([resumption, &secondAccepted] {
                    EXPECT_TRUE(resumption.resume(7));
                    secondAccepted =
                        resumption.fail(std::make_exception_ptr(std::runtime_error("late")));
                });
            });
        EXPECT_TRUE(isMainThread());
        co_return result;
    }());
    // The task may finish as soon as resume(7) is accepted, while the thread is still calling
    // fail. Joining first makes the write to secondAccepted visible here.
    callback.join();
    EXPECT_EQ(value, 7);
    EXPECT_FALSE(secondAccepted);
}

TEST(OneShotResumption, AFailureIsThrownInTheTask) {
    boost::asio::io_context main;
    std::thread callback;
    EXPECT_THROW(test::runTask(
                     main, suspendUntilResumed<int>(droppedError,
                                                    [&](OneShotResumption<int> resumption) {
                                                        callback = std::thread([resumption] {
                                                            resumption.fail(std::make_exception_ptr(
                                                                std::invalid_argument("bad")));
                                                        });
                                                    })),
                 std::invalid_argument);
    callback.join();
}

TEST(OneShotResumption, AHandleDroppedUnusedResumesWithTheDroppedError) {
    boost::asio::io_context main;
    std::thread callback;
    try {
        test::runTask(
            main, suspendUntilResumed<int>(droppedError, [&](OneShotResumption<int> resumption) {
                // The move makes the thread's closure the owner, so the handle dies with the
                // closure without resume or fail being called.
                callback = std::thread([gone = std::move(resumption)] {});
            }));
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The text tells the error made by droppedError from another runtime_error.
        EXPECT_STREQ(error.what(), "dropped");
    }
    callback.join();
}

}  // namespace
}  // namespace quintarrow
