#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quintarrow {

/// The handle that resumes a task suspended in `suspendUntilResumed`. Copies share one state;
/// any copy may be used on any thread. The first `resume` or `fail` wins and later ones are
/// ignored. When the last copy is destroyed without either having been called (a callback that
/// was dropped instead of called), the task resumes with the error given to
/// `suspendUntilResumed`, so it never waits forever. The task always continues on its own
/// executor, never on the thread that resumes it.
template <typename T>
class OneShotResumption {
public:
    using Signature = void(std::exception_ptr, T);
    using Handler = boost::asio::any_completion_handler<Signature>;

    /// Resumes the task with `value`; tells whether this call was the first.
    bool resume(T value) const { return m_state->deliver(nullptr, std::move(value)); }
    /// Resumes the task with `error`, which it throws; tells whether this call was the first.
    bool fail(std::exception_ptr error) const { return m_state->deliver(std::move(error), T{}); }

private:
    template <typename U, typename Issue>
    friend boost::asio::awaitable<U> suspendUntilResumed(std::function<std::exception_ptr()>,
                                                         Issue);

    class State {
    public:
        State(Handler handler, boost::asio::any_io_executor executor,
              std::function<std::exception_ptr()> droppedError)
            : m_handler(std::move(handler)),
              m_executor(std::move(executor)),
              m_droppedError(std::move(droppedError)) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() {
            if (m_handler) deliver(m_droppedError(), T{});
        }

        bool deliver(std::exception_ptr error, T value) {
            std::optional<Handler> handler;
            {
                std::lock_guard lock(m_mutex);
                if (!m_handler) return false;
                handler.swap(m_handler);
            }
            boost::asio::post(m_executor, [handler = std::move(*handler), error = std::move(error),
                                           value = std::move(value)]() mutable {
                std::move(handler)(std::move(error), std::move(value));
            });
            return true;
        }

    private:
        std::mutex m_mutex;
        std::optional<Handler> m_handler;
        boost::asio::any_io_executor m_executor;
        std::function<std::exception_ptr()> m_droppedError;
    };

    explicit OneShotResumption(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    std::shared_ptr<State> m_state;
};

/// Suspends the calling task, calls `issue` with a one-shot handle (on the task's thread,
/// before the task suspends), and returns the value or throws the error that the handle
/// delivers. `droppedError` makes the error for a handle dropped without being used. `T` must
/// be default-constructible and movable.
template <typename T, typename Issue>
boost::asio::awaitable<T> suspendUntilResumed(std::function<std::exception_ptr()> droppedError,
                                              Issue issue) {
    using Resumption = OneShotResumption<T>;
    boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   typename Resumption::Signature>(
        [&issue, &droppedError, &executor](auto handler) {
            auto state = std::make_shared<typename Resumption::State>(
                typename Resumption::Handler(std::move(handler)), executor,
                std::move(droppedError));
            issue(Resumption(std::move(state)));
        },
        boost::asio::use_awaitable);
}

}  // namespace quintarrow
