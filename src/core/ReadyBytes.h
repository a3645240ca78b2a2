#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace quintarrow {

/// How much of a buffer that one thread is still writing is final, for one reader on another
/// thread that sends what is ready. The writer only moves forward (`advance`) or gives up
/// (`abandon`); the reader awaits `waitFor`.
class ReadyBytes {
public:
    /// `executor` is where a waiting reader is woken from (any executor; it resumes on its own).
    ReadyBytes(boost::asio::any_io_executor executor, std::size_t total);

    std::size_t total() const { return m_total; }
    /// The bytes before this are final and stay unchanged.
    std::size_t ready() const { return m_ready.load(std::memory_order_acquire); }
    bool abandoned() const { return m_abandoned.load(std::memory_order_acquire); }

    /// The writer: everything before `ready` is final now.
    void advance(std::size_t ready);
    /// The writer: nothing more will be written; a waiting reader returns.
    void abandon();

    /// Returns once `wanted` bytes (at most `total()`) are ready, or the writer has given up, or
    /// the wait was cancelled; never throws. One reader at a time.
    boost::asio::awaitable<void> waitFor(std::size_t wanted);

private:
    void wake();

    const std::size_t m_total;
    std::atomic<std::size_t> m_ready{0};
    std::atomic<bool> m_abandoned{false};
    // One pending wake-up at most: the reader checks the counts again after each, so a wake-up
    // that finds one already pending loses nothing.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_wakeUps;
};

}  // namespace quintarrow
