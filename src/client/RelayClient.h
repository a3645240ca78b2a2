#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "client/RelayConfiguration.h"
#include "client/RelayConnection.h"
#include "protocol/RelayMessages.h"

namespace quintarrow {

/// A failure of the relay connection that `RelayClient::send` reports; `what()` is the text
/// the user reads. It never contains the relay token.
class RelayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The WebSocket client of a relay room (`wss://`, or `ws://` where the URL says so).
///
/// `events()` starts connecting: the upgrade request carries the token as a bearer credential
/// and the `quintarrow.relay.v1` subprotocol, the first message is `hello`, and the relay's
/// `welcome` yields `connected`. Lost connections are retried with a delay that starts at
/// `reconnectDelayMilliseconds`, doubles after each failed attempt up to
/// `maxReconnectDelayMilliseconds`, varies by up to 20 % either way, and starts over after each
/// `welcome`. Once joined, the client pings the relay after 30 seconds without a message and
/// takes the connection for lost after 60; a close handshake gets 3 seconds (1 after
/// `disconnect()`) before the socket is dropped. The stream ends for good after a rejected token or
/// an unverifiable certificate (each after `failed`), after a close with status 1008, after
/// `disconnect()`, and when a reader's `next()` is cancelled (which also disconnects).
///
/// Thread: every member may be called from any thread; the work runs one operation at a time on
/// the client's own strand of the given executor. The connection's state is shared with its
/// coroutines, so the client may be destroyed at any time (destruction disconnects).
class RelayClient : public RelayConnection {
public:
    /// Cannot fail; nothing happens until `events()`.
    RelayClient(boost::asio::any_io_executor executor, RelayConfiguration configuration);
    ~RelayClient() override;

    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    /// The one event stream of this client (the same object on every call); the first call
    /// starts connecting. Events wait in the stream, in order, until read; none is dropped
    /// before `disconnect()`.
    std::shared_ptr<RelayEventStream> events() override;

    /// Writes the envelope's binary message as one message, in parts of 1 MiB from the shared
    /// buffer or each made by its sealing just before it is written, telling `progress` after
    /// each part. Only while connected (after a `connected` event and before the next
    /// `disconnected`): otherwise it throws `RelayError` at once instead of waiting, so that a
    /// caller's deadline sees a clear cause. Throws `RelayError` when the connection fails
    /// during the write. When the awaiting task is cancelled it throws
    /// `boost::system::system_error` (operation_aborted) promptly; a write already under way is
    /// finished in the background so the connection stays usable.
    boost::asio::awaitable<void> send(std::shared_ptr<const SealedEnvelope> envelope,
                                      UploadProgressHandler progress) override;

    /// `send` of an envelope made another way, without progress.
    boost::asio::awaitable<void> send(EncryptedEnvelope envelope);

    /// The room position the next connection asks to resume after, for a client configured to
    /// resume (`RelayConfiguration::resumeAfter`); the caller moves it only over envelopes it
    /// has done with, so that a reconnection brings back whatever it has not.
    void resumeAfter(std::string position);

    /// Ends the connection (with a close frame when possible) and the event stream for good.
    void disconnect() noexcept override;

    class State;

private:
    std::shared_ptr<State> m_state;
    std::once_flag m_started;
    std::shared_ptr<RelayEventStream> m_stream;
};

}  // namespace quintarrow
