#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "client/UploadProgress.h"
#include "protocol/EncryptedEnvelope.h"
#include "protocol/RelayEvent.h"
#include "protocol/SealedEnvelope.h"

namespace quintarrow {

/// The events of one relay connection, for one reader.
class RelayEventStream {
public:
    virtual ~RelayEventStream() = default;

    /// The next event, or nothing once the stream has ended for good (the connection is over,
    /// `disconnect()` was called, or an earlier `next()` was cancelled). Awaitable from any
    /// executor; honours per-operation cancellation (as raised by `||` of the awaitable
    /// operators) by returning promptly, after which the stream is over.
    virtual boost::asio::awaitable<std::optional<RelayEvent>> next() = 0;
};

/// What publishing needs of a relay client; `RelayClient` is the real one, and tests of the
/// logic above it script their own.
class RelayConnection {
public:
    virtual ~RelayConnection() = default;

    /// The event stream; connecting starts at the latest here. Called once per connection.
    virtual std::shared_ptr<RelayEventStream> events() = 0;

    /// Returns once the envelope's binary message has been written to the relay, from the
    /// shared buffer, which stays unchanged meanwhile, or as its sealing makes it (which it can
    /// do once only). `progress` (may be empty) is told how much has been written as the write
    /// goes on, on the client's own thread. Throws on failure (with the user's text); returns or
    /// throws promptly after cancellation.
    virtual boost::asio::awaitable<void> send(std::shared_ptr<const SealedEnvelope> envelope,
                                              UploadProgressHandler progress) = 0;

    /// Ends the connection and the event stream for good. Never fails; safe to call more than
    /// once and from any thread.
    virtual void disconnect() noexcept = 0;
};

}  // namespace quintarrow
