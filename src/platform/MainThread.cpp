#include "platform/MainThread.h"

#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quintarrow {
namespace {

// Static initialisation runs on the thread that starts the process, before `main`.
const std::thread::id mainThreadId = std::this_thread::get_id();

}  // namespace

bool isMainThread() noexcept { return std::this_thread::get_id() == mainThreadId; }

void requireMainThread(std::string_view entryPoint) noexcept {
    if (isMainThread()) return;
    std::fprintf(stderr, "%.*s must be called on the main thread\n",
                 static_cast<int>(entryPoint.size()), entryPoint.data());
    std::fflush(stderr);
    std::abort();
}

MainThreadExecutor::MainThreadExecutor() : m_work(m_context.get_executor()) {}

void MainThreadExecutor::run() {
    requireMainThread("MainThreadExecutor::run");
    m_context.run();
}

void MainThreadExecutor::stop() { m_context.stop(); }

boost::asio::any_io_executor backgroundExecutor() {
    // Never destroyed: a pool joined during static destruction could still be running work
    // that refers to objects already gone.
    static auto* const pool = new boost::asio::thread_pool(
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8));
    return pool->get_executor();
}

}  // namespace quintarrow
