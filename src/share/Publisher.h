#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "client/RelayConfiguration.h"
#include "client/RelayConnection.h"
#include "client/UploadProgress.h"
#include "protocol/ClipboardPayload.h"
#include "settings/RelaySettings.h"

namespace quintarrow {

/// Sends one payload to the user's relay and returns once the relay has acknowledged it.
/// Everything is made afresh for each call: settings, room, envelope and relay client; nothing
/// is retried and nothing survives the call.
class Publisher {
public:
    struct Dependencies {
        /// Where `publish` runs and resumes; the controller's thread.
        boost::asio::any_io_executor mainThread;
        /// Where the delivery and the deadline race.
        boost::asio::any_io_executor background;
        /// Throws `ShareError::notConfigured()` when the settings cannot be used. This and the
        /// functions below are called on `background`.
        std::function<RelaySettings()> resolveSettings;
        /// Creates the relay client; cannot fail.
        std::function<std::shared_ptr<RelayConnection>(RelayConfiguration)> makeClient;
        std::function<std::chrono::system_clock::time_point()> wallClock =
            std::chrono::system_clock::now;
        std::function<boost::uuids::uuid()> makeIdentifier;
        /// How long the relay may go without showing progress: to join, between two reports of
        /// the upload's progress, and from the last byte to the acknowledgement. Measured on the
        /// boot clock, so that time asleep counts.
        std::chrono::nanoseconds deadline = std::chrono::seconds(15);
    };

    explicit Publisher(Dependencies dependencies);

    /// The publisher of a real share: settings from the preference suite and the secret store
    /// that QUINTARROW_SECRET_STORE chooses, a `RelayClient` and the race on `background` (the
    /// shared background executor unless given), the 15-second deadline. The main thread's
    /// context must outlive the background work of every publish.
    static Publisher forRelay(boost::asio::any_io_executor mainThread);
    static Publisher forRelay(boost::asio::any_io_executor mainThread,
                              boost::asio::any_io_executor background);

    /// Resolves the settings, derives the room, encrypts, creates a client, races the delivery
    /// against the deadline, and disconnects the client once both have ended. Starts and ends
    /// on the main thread, which only waits: everything up to the client's creation runs on the
    /// background executor, and so do the race and the client. Throws
    /// `ShareError::notConfigured` before any client exists when the settings are unusable,
    /// the core library's errors unchanged, the client's send error unchanged,
    /// `ShareError::relay` for a failure event or a stream that ends before the acknowledgement,
    /// and `ShareError::timedOut` when the relay does not move for the deadline.
    ///
    /// `payload` is read, never copied, and must stay unchanged until the task ends; so must
    /// the publisher. `onProgress`, when given, is called on the main thread while the
    /// envelope is written.
    boost::asio::awaitable<void> publish(const ClipboardPayload& payload,
                                         UploadProgressHandler onProgress = {}) const;

private:
    Dependencies m_dependencies;
};

}  // namespace quintarrow
