#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string_view>

namespace quintarrow {

/// True on the thread that started the process (recorded while static objects are
/// initialised, before `main` runs).
bool isMainThread() noexcept;

/// Entry points that only the main thread may call begin with this. Called on any other
/// thread it writes "<entryPoint> must be called on the main thread" to standard error and
/// aborts the program: such a call is a programming error that would race with the sheet.
void requireMainThread(std::string_view entryPoint) noexcept;

/// The main-thread executor: an Asio `io_context` that the main thread runs. Tasks bound to the
/// main thread are spawned on `executor()`, whose type is `any_io_executor` so that a view
/// toolkit's own event loop can stand in for it. Owned by the program's entry point; create,
/// run and destroy it on the main thread only.
class MainThreadExecutor {
public:
    MainThreadExecutor();
    MainThreadExecutor(const MainThreadExecutor&) = delete;
    MainThreadExecutor& operator=(const MainThreadExecutor&) = delete;

    boost::asio::any_io_executor executor() { return m_context.get_executor(); }
    boost::asio::io_context& context() { return m_context; }

    /// Runs handlers until `stop()`; an idle loop waits instead of returning.
    void run();
    /// Makes `run()` return once the handler that runs now has finished. Any thread.
    void stop();

private:
    boost::asio::io_context m_context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
};

/// The shared background executor: one thread pool for the whole process, started on first
/// use. File reads and the publish race run here, never on the main thread. Any thread.
boost::asio::any_io_executor backgroundExecutor();

}  // namespace quintarrow
