#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relayserver/redis/RedisAddress.h"
#include "relayserver/redis/RedisReplies.h"

namespace quintarrow {

/// One connection to Redis on the given executor: commands are written by Asio, replies are read
/// by hiredis's reply reader. Commands are sent in order and answered in order. When the
/// connection fails or ends, every command still waiting is answered with nothing, and `onLost`
/// runs once (later, from the executor).
///
/// Thread: everything on the executor's one thread.
class RedisConnection {
public:
    /// What a connection is for: one for subscriptions gets messages, not answers.
    enum class Use { commands, subscriptions };

    /// Starts connecting; commands may be sent at once, and go once it is connected. A connection
    /// that cannot be made (no socket, no such host, refused) is reported through `onLost`.
    /// Throws `std::runtime_error` when out of memory.
    RedisConnection(boost::asio::any_io_executor executor, const RedisAddress& address, Use use,
                    std::function<void()> onLost);
    /// Closes the connection; waiting commands are dropped without being answered.
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    using Answer = std::function<void(std::optional<RedisValue>)>;
    /// Sends one command (binary-safe arguments); `answer` gets its reply, or nothing when the
    /// connection was lost before it came.
    void command(const std::vector<std::string>& arguments, Answer answer);
    /// The same with arguments that stay the caller's. Short ones are copied before this returns;
    /// long ones are written from where they are, and `keep` holds them, unchanged and in place,
    /// until then (without it, they are copied too).
    void command(std::span<const std::string_view> arguments, Answer answer,
                 std::shared_ptr<const void> keep = nullptr);

    /// On a connection used for SUBSCRIBE only: `onMessage(channel, message)` for every message
    /// of the channels subscribed to.
    void subscribe(const std::string& channel,
                   std::function<void(const std::string&, const std::string&)> onMessage);
    void unsubscribe(const std::string& channel);

    /// Connects, sends PING and waits for the answer, for at most a few seconds. Throws
    /// `std::runtime_error` saying what went wrong, for a clear message at start.
    static void check(const RedisAddress& address);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace quintarrow
