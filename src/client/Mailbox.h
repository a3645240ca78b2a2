#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace quintarrow {

/// A thread-safe queue with one awaiting reader at a time. Items are pushed from any thread and
/// taken from whatever executor the reader runs on; the reader's completion always runs on its
/// own executor. Owned through `std::shared_ptr`. A pending take honours per-operation
/// cancellation. Asio's concurrent_channel would do this, but its cancellation under the awaitable
/// operators is not reliable in this Boost version.
template <class T>
class Mailbox : public std::enable_shared_from_this<Mailbox<T>> {
public:
    using Signature = void(boost::system::error_code, std::optional<T>);

    /// Queues an item; false once the mailbox is closed or ended.
    bool push(T item) {
        std::unique_lock lock(m_mutex);
        if (m_ended) return false;
        if (m_waiter) {
            auto waiter = std::move(*m_waiter);
            m_waiter.reset();
            lock.unlock();
            complete(std::move(waiter), boost::system::error_code{}, std::move(item));
            return true;
        }
        m_items.push_back(std::move(item));
        return true;
    }

    /// After the items already queued, a take yields nothing.
    void end() { finish(false); }

    /// Drops what is queued; every take yields nothing from now on.
    void close() { finish(true); }

    template <class Token>
    auto take(Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [self = this->shared_from_this()](auto handler) {
                self->startTake(std::move(handler));
            },
            token);
    }

private:
    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<Signature> handler;
    };

    template <class Handler>
    void startTake(Handler handler) {
        auto executor = boost::asio::prefer(
            boost::asio::any_io_executor(boost::asio::get_associated_executor(handler, m_fallback)),
            boost::asio::execution::outstanding_work.tracked);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        Waiter waiter{std::move(executor), std::move(handler)};
        std::unique_lock lock(m_mutex);
        if (!m_items.empty() || m_ended || m_waiter) {
            std::optional<T> item;
            boost::system::error_code ec;
            if (m_waiter) {
                ec = boost::asio::error::in_progress;
            } else if (!m_items.empty()) {
                item = std::move(m_items.front());
                m_items.pop_front();
            }
            lock.unlock();
            complete(std::move(waiter), ec, std::move(item));
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                if (auto self = weak.lock()) self->cancelTake();
            });
        }
        m_waiter.emplace(std::move(waiter));
    }

    void cancelTake() {
        std::unique_lock lock(m_mutex);
        if (!m_waiter) return;
        auto waiter = std::move(*m_waiter);
        m_waiter.reset();
        lock.unlock();
        complete(std::move(waiter), boost::asio::error::operation_aborted, std::nullopt);
    }

    void finish(bool dropQueued) {
        std::unique_lock lock(m_mutex);
        m_ended = true;
        if (dropQueued) m_items.clear();
        if (!m_waiter || !m_items.empty()) return;
        auto waiter = std::move(*m_waiter);
        m_waiter.reset();
        lock.unlock();
        complete(std::move(waiter), boost::system::error_code{}, std::nullopt);
    }

    static void complete(Waiter waiter, boost::system::error_code ec, std::optional<T> item) {
        auto executor = waiter.executor;
        boost::asio::post(
            executor, [handler = std::move(waiter.handler), ec, item = std::move(item)]() mutable {
                std::move(handler)(ec, std::move(item));
            });
    }

    std::mutex m_mutex;
    std::deque<T> m_items;
    std::optional<Waiter> m_waiter;
    bool m_ended = false;
    boost::asio::system_executor m_fallback;
};

}  // namespace quintarrow
