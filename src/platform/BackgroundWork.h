#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace quintarrow {

namespace detail {

template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> performed(Work work) {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        co_return;
    } else {
        co_return work();
    }
}

}  // namespace detail

/// Runs `work` (a plain function: it does not suspend) on `executor`, typically the shared
/// background executor, and resumes the awaiting task on its own executor with the result, or
/// with the error `work` threw. Lets a task bound to the main thread hand heavy work (key
/// derivation, encryption, encoding) elsewhere and only wait for it.
///
/// Pass a named function object (`co_await runOn(executor, std::move(work))`): GCC 12 mishandles
/// a lambda with captures made as a temporary inside a `co_await` expression.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> runOn(boost::asio::any_io_executor executor,
                                                          Work work) {
    return boost::asio::co_spawn(std::move(executor), detail::performed(std::move(work)),
                                 boost::asio::use_awaitable);
}

}  // namespace quintarrow
