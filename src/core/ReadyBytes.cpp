/*
 * Lets a writing thread publish its progress through atomics, and a coroutine sleep on a one-slot
 * channel until enough is ready.
 */
#include "core/ReadyBytes.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quintarrow {

ReadyBytes::ReadyBytes(boost::asio::any_io_executor executor, std::size_t total)
    : m_total(total), m_wakeUps(std::move(executor), 1) {}

void ReadyBytes::advance(std::size_t ready) {
    // Stored before the wake-up, so a woken reader sees the new count; release order makes the
    // bytes written before it visible too.
    m_ready.store(std::min(ready, m_total), std::memory_order_release);
    wake();
}

void ReadyBytes::abandon() {
    m_abandoned.store(true, std::memory_order_release);
    wake();
}

void ReadyBytes::wake() { m_wakeUps.try_send(boost::system::error_code{}); }

boost::asio::awaitable<void> ReadyBytes::waitFor(std::size_t wanted) {
    // More than the total could never become ready, and the wait would not end.
    wanted = std::min(wanted, m_total);
    while (ready() < wanted && !abandoned()) {
        auto [error] =
            co_await m_wakeUps.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) co_return;
    }
}

}  // namespace quintarrow
