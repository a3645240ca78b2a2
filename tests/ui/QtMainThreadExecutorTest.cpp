/*
 * Checks that work handed to a QtMainThreadContext's executor runs on the GUI thread, in turn with
 * Qt's own events. Each test makes sure the QApplication exists, builds a context and queues
 * coroutines or plain handlers on its executor. All but the last then turn the event loop until
 * the final step has reported through a local captured by reference, so those locals must stay
 * alive until that step is done.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QtTestApplication.h"
#include "ui/qt/QtMainThreadExecutor.h"

namespace quintarrow {
namespace {
namespace asio = boost::asio;

// Runs the Qt event loop until `done` holds; a fault that never lets it hold ends the loop
// after a generous bound, so the test fails instead of hanging.
template <typename Condition>
void runEventLoopUntil(Condition done) {
    // The guard is itself a Qt timer: it expires only while the loop below processes events, and
    // isActive() turns false once it has fired.
    QTimer guard;
    guard.setSingleShot(true);
    guard.start(10000);
    while (!done() && guard.isActive()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
}

TEST(QtMainThreadExecutor, CoroutineStepsRunOnTheGuiThreadBetweenItsEvents) {
    test::qtTestApplication();
    QtMainThreadContext context;
    const asio::any_io_executor executor = context.get_executor();
    QThread* const gui = QThread::currentThread();
    std::vector<std::string> order;
    bool finished = false;

    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
            order.push_back("task starts");
            EXPECT_EQ(QThread::currentThread(), gui);
            // A window event queued now must be handled before the task's next step.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [&] { order.push_back("event"); },
                Qt::QueuedConnection);
            // Posting to the coroutine's own executor suspends it and queues the rest behind the
            // event queued just above, which gives the order start, event, resume.
            co_await asio::post(executor, asio::use_awaitable);
            order.push_back("task resumes");
            EXPECT_EQ(QThread::currentThread(), gui);
            finished = true;
        },
        asio::detached);
    // Nothing runs inside co_spawn: the first step waits for the event loop.
    EXPECT_TRUE(order.empty());

    runEventLoopUntil([&] { return finished; });
    ASSERT_TRUE(finished);
    EXPECT_EQ(order, (std::vector<std::string>{"task starts", "event", "task resumes"}));
}

TEST(QtMainThreadExecutor, WorkFinishedElsewhereResumesOnTheGuiThread) {
    test::qtTestApplication();
    QtMainThreadContext context;
    asio::thread_pool background(1);
    QThread* const gui = QThread::currentThread();
    QThread* onPool = nullptr;
    QThread* afterPool = nullptr;
    QThread* afterTimer = nullptr;

    asio::co_spawn(
        asio::any_io_executor(context.get_executor()),
        [&]() -> asio::awaitable<void> {
            // The post passes through the pool, but its completion returns to the coroutine's own
            // executor, so the next line runs on the GUI thread again.
            co_await asio::post(background.get_executor(), asio::use_awaitable);
            afterPool = QThread::currentThread();
            co_await asio::co_spawn(
                background.get_executor(),
                [&]() -> asio::awaitable<void> {
                    onPool = QThread::currentThread();
                    co_return;
                },
                asio::use_awaitable);
            // The timer takes the coroutine's executor, not the pool's, so its wait also completes
            // on the GUI thread.
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            afterTimer = QThread::currentThread();
        },
        asio::detached);

    // afterTimer is written last, so once it is set the other two pointers are set as well.
    runEventLoopUntil([&] { return afterTimer != nullptr; });
    EXPECT_NE(onPool, gui);
    EXPECT_EQ(afterPool, gui);
    EXPECT_EQ(afterTimer, gui);
    background.join();
}

TEST(QtMainThreadExecutor, PostsFromOtherThreadsRunInOrderOnTheGuiThread) {
    test::qtTestApplication();
    QtMainThreadContext context;
    const auto executor = context.get_executor();
    std::vector<int> order;
    bool wrongThread = false;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            asio::post(executor, [&, i] {
                wrongThread |= !executor.running_in_this_thread();
                order.push_back(i);
            });
        }
    });
    // The GUI thread is blocked here, so all 100 handlers are queued before the first one runs.
    // Neither `order` nor `wrongThread` needs a lock as long as the handlers run on this thread.
    poster.join();
    runEventLoopUntil([&] { return order.size() == 100; });
    EXPECT_FALSE(wrongThread);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(QtMainThreadExecutor, QueuedWorkIsDroppedWithTheContext) {
    test::qtTestApplication();
    auto owner = std::make_shared<int>(0);
    {
        QtMainThreadContext context;
        asio::post(context.get_executor(), [owner] { ++*owner; });
        // One owner is the local, the other the copy captured by the queued handler. The count
        // drops to 1 only if the context destroys that handler.
        EXPECT_EQ(owner.use_count(), 2);
    }
    EXPECT_EQ(owner.use_count(), 1);
    // Turns the loop once more: a handler that outlived its context would run now and make the
    // value 1.
    QCoreApplication::processEvents();
    EXPECT_EQ(*owner, 0);
}

}  // namespace
}  // namespace quintarrow
