#include "share/Publisher.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <type_traits>
#include <variant>

#include "client/RelayClient.h"
#include "platform/BackgroundWork.h"
#include "platform/BootClock.h"
#include "platform/MainThread.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/StreamEncryption.h"
#include "settings/ShareError.h"

namespace quintarrow {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t kReconnectDelayMilliseconds = 500;
constexpr std::int64_t kMaxReconnectDelayMilliseconds = 30000;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr const char* kDisconnectedText = "The relay disconnected before acknowledging the item.";

std::int64_t millisecondsSince1970(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Hands the client's progress to the main thread: the first and the last report, and between
// them at most one every `kProgressInterval`. Nothing is told once `over` is set (on the main
// thread, when the publish has ended): a write that a deadline abandoned may still go on.
UploadProgressHandler progressOnMainThread(UploadProgressHandler onProgress,
                                           asio::any_io_executor mainThread,
                                           std::shared_ptr<const bool> over) {
    if (!onProgress) return {};
    auto lastReport = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [onProgress = std::move(onProgress), mainThread = std::move(mainThread), lastReport,
            over = std::move(over)](UploadProgress progress) {
        const auto now = std::chrono::steady_clock::now();
        if (progress.sent < progress.total && *lastReport &&
            now - **lastReport < kProgressInterval) {
            return;
        }
        *lastReport = now;
        asio::post(mainThread, [onProgress, progress, over] {
            if (!*over) onProgress(progress);
        });
    };
}

// Ends normally on the acknowledgement of this envelope; the envelope is sent at most once,
// on the first `connected`, even when the client reconnects.
asio::awaitable<void> deliver(std::shared_ptr<RelayConnection> client,
                              std::shared_ptr<const SealedEnvelope> envelope,
                              UploadProgressHandler progress) {
    const std::shared_ptr<RelayEventStream> events = client->events();
    bool published = false;
    while (std::optional<RelayEvent> event = co_await events->next()) {
        if (std::holds_alternative<relay_event::Connected>(*event)) {
            if (!published) {
                co_await client->send(envelope, progress);
                published = true;
            }
        } else if (const auto* ack = std::get_if<relay_event::Acknowledged>(&*event)) {
            if (ack->id == envelope->id) co_return;
        } else if (const auto* failed = std::get_if<relay_event::Failed>(&*event)) {
            throw ShareError::relay(failed->message);
        }
    }
    throw ShareError::relay(kDisconnectedText);
}

// When the relay last showed that it is moving: the publish's start, then each report of the
// upload's progress. Written on the client's strand, read on the race's.
using LastActivity = std::atomic<BootClock::rep>;

void markActivity(LastActivity& lastActivity) {
    lastActivity.store(BootClock::now().time_since_epoch().count());
}

// The deadline of an unresponsive relay: it runs from the start and anew from each report of
// progress, so connecting and joining, any stretch of the upload that does not move, and the
// wait for the acknowledgement after the last byte each get all of it, while a large item that
// keeps moving on a slow uplink is not cut off.
asio::awaitable<void> expire(std::chrono::nanoseconds after,
                             std::shared_ptr<const LastActivity> lastActivity) {
    BootTimer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto due = BootClock::time_point(BootClock::duration(lastActivity->load())) + after;
        if (BootClock::now() >= due) throw ShareError::timedOut();
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// The first of the two to end decides, with its error or (only the delivery can) success; the
// other is cancelled and awaited. Not `||`: in this Boost it waits for the first *success*, so a
// failed delivery would wait out the deadline.
asio::awaitable<void> race(std::shared_ptr<RelayConnection> client,
                           std::shared_ptr<const SealedEnvelope> envelope,
                           UploadProgressHandler progress, std::chrono::nanoseconds deadline) {
    const auto executor = co_await asio::this_coro::executor;
    const auto lastActivity = std::make_shared<LastActivity>();
    markActivity(*lastActivity);
    UploadProgressHandler moving = [lastActivity,
                                    progress = std::move(progress)](UploadProgress reported) {
        markActivity(*lastActivity);
        if (progress) progress(reported);
    };
    auto [order, deliveryError, deadlineError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor,
                           deliver(std::move(client), std::move(envelope), std::move(moving)),
                           asio::deferred),
            asio::co_spawn(executor, expire(deadline, lastActivity), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::exception_ptr decisive = order[0] == 0 ? deliveryError : deadlineError;
    if (decisive) std::rethrow_exception(decisive);
}

struct Prepared {
    std::shared_ptr<RelayConnection> client;
    std::shared_ptr<const SealedEnvelope> envelope;
};

// Everything before the race, in its fixed order; a failure leaves no client behind. The
// envelope's files are encoded and its payload encrypted as the client writes it, which cannot
// fail: everything that can is done here.
Prepared prepare(const Publisher::Dependencies& dependencies, const ClipboardPayload& payload) {
    const RelaySettings settings = dependencies.resolveSettings();
    // While the key is derived elsewhere, this thread would only wait for it. A failure shows
    // again, in its place, when the envelope is sealed.
    try {
        StreamEncryption::loadCipher();
    } catch (const std::exception&) {
    }
    const std::string roomID = QuintarrowCrypto::deriveRoomID(settings.pairingCode);
    const std::int64_t lamport = millisecondsSince1970(dependencies.wallClock());
    const std::int64_t createdAt = millisecondsSince1970(dependencies.wallClock());
    auto envelope = std::make_shared<const SealedEnvelope>(
        QuintarrowCrypto::beginSeal(payload, settings.pairingCode, settings.deviceID, lamport,
                                    createdAt, std::nullopt, dependencies.makeIdentifier()));
    // A share only publishes: the relay need not send it what the room keeps.
    return {dependencies.makeClient(RelayConfiguration{
                std::string(settings.relayURL.buffer()), settings.relayToken, roomID,
                settings.deviceID, settings.deviceName, kReconnectDelayMilliseconds,
                kMaxReconnectDelayMilliseconds, /*receive=*/false}),
            std::move(envelope)};
}

}  // namespace

Publisher::Publisher(Dependencies dependencies) : m_dependencies(std::move(dependencies)) {
    if (!m_dependencies.makeIdentifier) {
        m_dependencies.makeIdentifier = [] { return boost::uuids::random_generator()(); };
    }
}

Publisher Publisher::forRelay(asio::any_io_executor mainThread) {
    return forRelay(std::move(mainThread), backgroundExecutor());
}

Publisher Publisher::forRelay(asio::any_io_executor mainThread, asio::any_io_executor background) {
    return Publisher(Dependencies{
        std::move(mainThread), background, [] { return resolveRelaySettings(); },
        [background](RelayConfiguration configuration) -> std::shared_ptr<RelayConnection> {
            return std::make_shared<RelayClient>(background, std::move(configuration));
        }});
}

asio::awaitable<void> Publisher::publish(const ClipboardPayload& payload,
                                         UploadProgressHandler onProgress) const {
    const Dependencies dependencies = m_dependencies;
    co_await asio::dispatch(dependencies.mainThread, asio::use_awaitable);

    // Settings (the secret store), the key derivation and the payload's wire form take long:
    // the main thread only waits for them.
    auto preparing = [&dependencies, &payload] { return prepare(dependencies, payload); };
    Prepared prepared = co_await runOn(dependencies.background, std::move(preparing));
    const std::shared_ptr<RelayConnection> client = std::move(prepared.client);

    std::exception_ptr outcome;
    const auto over = std::make_shared<bool>(false);
    try {
        co_await asio::co_spawn(
            asio::make_strand(dependencies.background),
            race(client, std::move(prepared.envelope),
                 progressOnMainThread(std::move(onProgress), dependencies.mainThread, over),
                 dependencies.deadline),
            asio::use_awaitable);
    } catch (...) {
        outcome = std::current_exception();
    }
    co_await asio::dispatch(dependencies.mainThread, asio::use_awaitable);
    *over = true;
    client->disconnect();
    if (outcome) std::rethrow_exception(outcome);
}

}  // namespace quintarrow
