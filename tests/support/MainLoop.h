#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace quintarrow::test {

/// Runs the main loop on this thread until `done()` holds. The bound only stops a test that
/// would otherwise hang; false when it was reached.
inline bool runUntil(boost::asio::io_context& context, const std::function<bool()>& done,
                     std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        context.restart();
        context.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// Runs every handler that is ready now, without waiting for more.
inline void runReady(boost::asio::io_context& context) {
    context.restart();
    context.poll();
}

/// Spawns `task` on the main loop, runs the loop until it ends, and returns its value or
/// throws its error.
template <typename T>
T runTask(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    bool finished = false;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
            error = e;
            finished = true;
        });
    } else {
        boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) result = std::move(value);
            finished = true;
        });
    }
    if (!runUntil(context, [&] { return finished; })) throw std::runtime_error("task hung");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace quintarrow::test
