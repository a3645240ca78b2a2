/*
 * Adapts DataControlConnection to the reader and owner interfaces. The reader calls its connection
 * directly on the caller's thread, while the owner keeps one on a thread of its own, because
 * pastes by other programs have to be answered at any moment. offer() passes a request to that
 * thread through fields guarded by a mutex, wakes it through a pipe and sleeps until an answer or
 * a final failure is there.
 */
#include "clipboard/DataControlClipboard.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "clipboard/DataControlConnection.h"

namespace quintarrow {
namespace {

/// How long a holder of the clipboard may stay silent before a read gives up on it.
constexpr std::chrono::seconds holderSilence{5};

class DataControlReader final : public ClipboardReader {
public:
    std::vector<std::string> formats() override { return m_connection.formats(); }
    std::vector<std::uint8_t> read(const std::string& format, std::size_t limit) override {
        return m_connection.read(format, limit, holderSilence);
    }

private:
    DataControlConnection m_connection;
};

class DataControlOwner final : public ClipboardOwner {
public:
    DataControlOwner() {
        // Non-blocking at both ends: the drain loop in serve() stops once the pipe is empty, and
        // wake() cannot hang on a full one.
        if (::pipe2(m_wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            throw ClipboardUnreadable("no pipe for the clipboard");
        }
        std::promise<void> connected;
        auto ready = connected.get_future();
        m_thread = std::thread([this, &connected] { serve(connected); });
        try {
            // Rethrows here what stopped the connection on the serving thread, so that the
            // constructor fails with the same exception.
            ready.get();
        } catch (...) {
            // The destructor does not run when a constructor throws, and destroying a thread that
            // was not joined would end the program.
            m_thread.join();
            closeWake();
            throw;
        }
    }

    ~DataControlOwner() override {
        {
            // Set before the wake byte is written, so the thread finds the flag once it has
            // drained the pipe.
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        wake();
        m_thread.join();
        closeWake();
    }

    std::optional<std::string> offer(const ClipboardRepresentations& representations) override {
        if (representations.empty()) return std::nullopt;
        std::unique_lock lock(m_mutex);
        // Callers on several threads take turns: a later one waits here until the earlier one has
        // cleared m_request.
        m_waiting.wait(lock, [this] { return !m_request || m_failure; });
        if (m_failure) return *m_failure;
        // Only a pointer is shared; the caller's list outlives its use because this method stays
        // until the thread has answered or failed.
        m_request = &representations;
        m_answer.reset();
        wake();
        m_waiting.wait(lock, [this] { return m_answer || m_failure; });
        m_request = nullptr;
        // The outer optional says that there is an answer, the inner one holds the refusal; an
        // empty inner one means success.
        std::optional<std::string> refusal = m_failure ? m_failure : *m_answer;
        m_answer.reset();
        m_waiting.notify_all();
        return refusal;
    }

private:
    // A failed write on a full pipe does no harm, since the bytes already in it wake the thread.
    void wake() { [[maybe_unused]] const auto ignored = ::write(m_wake[1], "w", 1); }
    void closeWake() {
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    void serve(std::promise<void>& connected) {
        // A program that stops pasting half-way must not end this one: the failed write says so.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::optional<DataControlConnection> connection;
        try {
            connection.emplace();
        } catch (...) {
            connected.set_exception(std::current_exception());
            return;
        }
        connected.set_value();
        try {
            for (;;) {
                // Waits without a time limit, but also returns after clipboard traffic, so the
                // checks below must cope with there being no request.
                connection->wait(m_wake[0], -1);
                std::array<char, 64> drained{};
                while (::read(m_wake[0], drained.data(), drained.size()) > 0) {
                }
                std::unique_lock lock(m_mutex);
                if (m_stopping) return;
                // An answer its caller has not yet collected must not lead to the same request
                // being offered twice.
                if (!m_request || m_answer) continue;
                const ClipboardRepresentations* request = m_request;
                // The offer talks to the compositor and reads the item back, which can take
                // seconds; the lock is not held meanwhile.
                lock.unlock();
                std::optional<std::string> refusal = connection->offer(*request);
                lock.lock();
                m_answer = std::move(refusal);
                m_waiting.notify_all();
            }
        } catch (const std::exception& error) {
            const std::lock_guard lock(m_mutex);
            // Final: the thread ends here, and waiting as well as later callers of offer() get
            // this text.
            m_failure = error.what();
            m_waiting.notify_all();
        }
    }

    std::array<int, 2> m_wake{-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_waiting;
    const ClipboardRepresentations* m_request = nullptr;
    /// The outcome of the request, once the serving thread has one.
    std::optional<std::optional<std::string>> m_answer;
    /// Why nothing can be set any more: the compositor ended the connection.
    std::optional<std::string> m_failure;
    bool m_stopping = false;
};

}  // namespace

std::unique_ptr<ClipboardReader> openDataControlReader() {
    return std::make_unique<DataControlReader>();
}

std::unique_ptr<ClipboardOwner> openDataControlOwner() {
    return std::make_unique<DataControlOwner>();
}

}  // namespace quintarrow
