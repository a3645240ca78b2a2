#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "protocol/RelayAddress.h"
#include "protocol/RelayEvent.h"

namespace quintarrow {

/// How one attempt at the relay ended: `transient` is worth another attempt, `failed` ends the
/// client with that text, `ended` is the end the client asked for (or the relay's 1008).
struct AttemptResult {
    enum class Kind { transient, failed, ended };
    Kind kind = Kind::transient;
    std::string text;
    bool welcomed = false;

    static AttemptResult transient(std::string reason, bool welcomed = false) {
        return {Kind::transient, std::move(reason), welcomed};
    }
    static AttemptResult failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static AttemptResult ended() { return {Kind::ended, {}}; }
};

/// The user's text for a failure: what failed, and the error's own words in parentheses.
inline std::string describe(const char* what, const boost::system::error_code& ec) {
    return std::string(what) + " (" + ec.message() + ").";
}

/// What one read from the relay gave: a message, or how the connection ended.
struct RelayReading {
    enum class End {
        /// A message came: `event` is what it tells (if anything).
        none,
        /// The relay closed the connection.
        closed,
        /// The relay closed it with status 1008: the client is not wanted.
        closedByPolicy,
        /// No message within the deadline (the welcome's, or the WebSocket's idle bound).
        timedOut,
        /// Any other failure, in `error`.
        lost,
    };
    End end = End::none;
    boost::system::error_code error;
    std::optional<RelayEvent> event;
    /// The message was the relay's `welcome`.
    bool welcome = false;
    /// The message was a `position`, for the envelope that comes next.
    std::optional<std::string> position;
};

/// One WebSocket connection to the relay, plain or over TLS, for one attempt. Used only on the
/// client's strand, where its operations complete. Owned through `std::shared_ptr`: its timers
/// keep it alive.
class RelaySession {
public:
    /// `disconnect()` waits this long for the relay's answer to its close frame, then drops the
    /// socket.
    static constexpr auto closeDeadline = std::chrono::seconds(1);

    virtual ~RelaySession() = default;

    /// Connects to one of `endpoints`, checks the relay's certificate over TLS, and upgrades to
    /// WebSocket with `token` as the bearer credential; the welcome's deadline starts here.
    /// Nothing once the WebSocket is open, else how the attempt ended (`ended` when `stopped`
    /// was set meanwhile).
    virtual boost::asio::awaitable<std::optional<AttemptResult>> connect(
        const RelayAddress& address, const boost::asio::ip::tcp::resolver::results_type& endpoints,
        const std::string& token, const std::atomic<bool>& stopped) = 0;
    /// Writes one text message (the hello).
    virtual boost::asio::awaitable<boost::system::error_code> writeText(
        boost::asio::const_buffer message) = 0;
    /// Writes one part of a binary message, as a frame or more; `last` ends the message.
    virtual boost::asio::awaitable<boost::system::error_code> writePart(
        bool last, boost::asio::const_buffer part) = 0;
    /// Reads the next message from the relay.
    virtual boost::asio::awaitable<RelayReading> read() = 0;
    /// After the welcome: the welcome's deadline ends, and from here on the WebSocket keeps its
    /// own time (pings after a silence, and a bound on the close handshake it starts itself).
    virtual void keepOwnTime() = 0;
    /// Closes with a close frame when the WebSocket is open, within a short deadline, and then
    /// drops the socket in any case.
    virtual boost::asio::awaitable<void> close() = 0;
    /// Drops the socket at once; every operation under way ends with an error.
    virtual void abort() noexcept = 0;
    /// Drops the socket after `deadline` unless `abort()` came first; bounds a close that
    /// waits for a relay that never answers.
    virtual void abortAfter(std::chrono::steady_clock::duration deadline) = 0;
};

}  // namespace quintarrow
