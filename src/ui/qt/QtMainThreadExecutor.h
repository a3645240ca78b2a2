#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <type_traits>
#include <utility>

class QObject;

namespace quintarrow {

class QtMainThreadExecutor;

/// An Asio execution context whose work runs in the Qt event loop of the thread that created it
/// (the GUI thread), one function at a time, in the order submitted, interleaved with the
/// window's own events. Coroutines co_spawned on its executor therefore resume on the GUI thread
/// while the sheet is shown, so the controller's state needs no lock.
///
/// Construct it on the GUI thread after the QApplication exists, and destroy it there before the
/// QApplication. Functions still queued when it is destroyed are destroyed without running.
/// Functions run only while the Qt event loop runs (QApplication::exec or processEvents).
class QtMainThreadContext : public boost::asio::execution_context {
public:
    using executor_type = QtMainThreadExecutor;

    QtMainThreadContext();
    ~QtMainThreadContext();
    QtMainThreadContext(const QtMainThreadContext&) = delete;
    QtMainThreadContext& operator=(const QtMainThreadContext&) = delete;

    executor_type get_executor() noexcept;

    /// Whether the calling thread is the one whose event loop runs this context's work.
    bool runningInThisThread() const noexcept;

    /// A queued function, type-erased so that move-only handlers fit. Internal.
    class Function {
    public:
        virtual ~Function() = default;
        virtual void run() = 0;
    };

    /// Queues `function` for the GUI thread's event loop; callable from any thread.
    void post(std::unique_ptr<Function> function) const;

private:
    QObject* m_receiver;
};

/// The executor of a QtMainThreadContext, convertible to `boost::asio::any_io_executor`. It
/// never runs a function inside `execute`: every function is queued (blocking.never), also
/// when called on the GUI thread. Cheap to copy; valid while its context lives. A function that
/// throws ends the program, because Qt cannot carry exceptions through its event loop.
class QtMainThreadExecutor {
public:
    explicit QtMainThreadExecutor(QtMainThreadContext& context) noexcept : m_context(&context) {}

    QtMainThreadContext& context() const noexcept { return *m_context; }
    bool running_in_this_thread() const noexcept { return m_context->runningInThisThread(); }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return *m_context;
    }
    static constexpr boost::asio::execution::blocking_t query(
        boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    QtMainThreadExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return *this;
    }

    template <typename F>
    void execute(F&& f) const {
        using Stored = std::decay_t<F>;
        struct Queued final : QtMainThreadContext::Function {
            explicit Queued(F&& g) : function(std::forward<F>(g)) {}
            void run() override { std::move(function)(); }
            Stored function;
        };
        m_context->post(std::make_unique<Queued>(std::forward<F>(f)));
    }

    friend bool operator==(const QtMainThreadExecutor& a, const QtMainThreadExecutor& b) noexcept {
        return a.m_context == b.m_context;
    }
    friend bool operator!=(const QtMainThreadExecutor& a, const QtMainThreadExecutor& b) noexcept {
        return a.m_context != b.m_context;
    }

private:
    QtMainThreadContext* m_context;
};

inline QtMainThreadExecutor QtMainThreadContext::get_executor() noexcept {
    return QtMainThreadExecutor(*this);
}

}  // namespace quintarrow
