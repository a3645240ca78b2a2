/*
 * Checks that the main thread is told apart from others, that requireMainThread ends the program
 * elsewhere, and that the two executors run handlers on their proper side.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "platform/MainThread.h"

namespace quintarrow {
namespace {

TEST(MainThread, RecognisesTheThreadThatStartedTheProcess) {
    EXPECT_TRUE(isMainThread());
    // Starts true, so the false expected below must come from the other thread.
    bool elsewhere = true;
    std::thread([&] { elsewhere = isMainThread(); }).join();
    EXPECT_FALSE(elsewhere);
    requireMainThread("MainThread test");  // returns on the main thread
}

TEST(MainThreadDeathTest, AnEntryPointCalledElsewhereStopsTheProgram) {
    // The threadsafe style runs the death test in a newly started process instead of relying on a
    // bare fork, which matters because the statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([] { requireMainThread("ShareViewController::sendTapped"); }).join(),
                 "ShareViewController::sendTapped must be called on the main thread");
}

TEST(MainThread, ExecutorRunsHandlersOnTheMainThreadUntilStopped) {
    MainThreadExecutor main;
    bool ranOnMain = false;
    std::thread poster([&] {
        boost::asio::post(main.executor(), [&] {
            ranOnMain = isMainThread();
            // Stopping from within the handler is what lets run() return.
            main.stop();
        });
    });
    main.run();  // an idle loop waits for the handler instead of returning at once
    poster.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(MainThread, BackgroundExecutorRunsElsewhere) {
    std::promise<bool> onMain;
    boost::asio::post(backgroundExecutor(), [&] { onMain.set_value(isMainThread()); });
    // The main thread blocks here, so the handler can finish only on another thread.
    EXPECT_FALSE(onMain.get_future().get());
}

}  // namespace
}  // namespace quintarrow
