#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "client/Mailbox.h"
#include "client/RelayConnection.h"

namespace quintarrow::test {

/// A relay client that plays a script: events queued up front or in answer to a send, a send
/// that may fail, and a record of what the code under test did with it. Its stream ends when
/// the script ends it, and its operations honour cancellation as the real client's do.
class ScriptedRelayClient : public RelayConnection,
                            public std::enable_shared_from_this<ScriptedRelayClient> {
public:
    explicit ScriptedRelayClient(RelayConfiguration given) : configuration(std::move(given)) {}

    // --- the script ---
    std::vector<RelayEvent> initialEvents;
    /// Called for each send, before it returns; may push events or throw.
    std::function<void(ScriptedRelayClient&, const EncryptedEnvelope&)> onSend;

    /// How much each progress report of a send says was written, for a message of `total`.
    std::function<std::vector<std::uint64_t>(std::uint64_t total)> progressSteps =
        [](std::uint64_t total) { return std::vector<std::uint64_t>{total}; };
    /// How long the write takes before each progress report, as a slow link would; none when
    /// shorter than the steps.
    std::vector<std::chrono::milliseconds> pauseBeforeStep;

    void push(RelayEvent event) { m_events->push(std::move(event)); }
    void endStream() { m_events->end(); }

    // --- the record ---
    const RelayConfiguration configuration;
    std::atomic<int> eventsCalls = 0;
    std::atomic<int> disconnects = 0;
    std::atomic<int> operationsInFlight = 0;
    std::atomic<int> operationsInFlightAtDisconnect = -1;
    std::mutex sentMutex;
    std::vector<EncryptedEnvelope> sent;

    std::shared_ptr<RelayEventStream> events() override {
        ++eventsCalls;
        for (RelayEvent& event : initialEvents) push(std::move(event));
        initialEvents.clear();
        return std::make_shared<Stream>(shared_from_this());
    }

    boost::asio::awaitable<void> send(std::shared_ptr<const SealedEnvelope> sealed,
                                      UploadProgressHandler progress) override {
        InFlight guard(*this);
        std::string message = sealed->message;
        if (sealed->sealing) {
            message.resize(sealed->sealing->size());
            sealed->sealing->next(
                {reinterpret_cast<std::uint8_t*>(message.data()), message.size()});
        }
        const EncryptedEnvelope envelope = EncryptedEnvelope::fromBinary(
            {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
        if (progress) {
            const auto steps = progressSteps(message.size());
            for (std::size_t step = 0; step < steps.size(); ++step) {
                if (step < pauseBeforeStep.size()) {
                    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                                    pauseBeforeStep[step]);
                    co_await pause.async_wait(boost::asio::use_awaitable);
                }
                progress(UploadProgress{steps[step], message.size()});
            }
        }
        {
            std::lock_guard lock(sentMutex);
            sent.push_back(envelope);
        }
        if (onSend) onSend(*this, envelope);
        co_return;
    }

    void disconnect() noexcept override {
        if (disconnects++ == 0) operationsInFlightAtDisconnect = operationsInFlight.load();
        m_events->close();
    }

private:
    struct InFlight {
        explicit InFlight(ScriptedRelayClient& c) : client(c) { ++client.operationsInFlight; }
        ~InFlight() { --client.operationsInFlight; }
        ScriptedRelayClient& client;
    };

    class Stream : public RelayEventStream {
    public:
        explicit Stream(std::shared_ptr<ScriptedRelayClient> client)
            : m_client(std::move(client)) {}
        boost::asio::awaitable<std::optional<RelayEvent>> next() override {
            InFlight guard(*m_client);
            auto [error, event] = co_await m_client->m_events->take(
                boost::asio::as_tuple(boost::asio::use_awaitable));
            if (error) co_return std::nullopt;
            co_return event;
        }

    private:
        std::shared_ptr<ScriptedRelayClient> m_client;
    };

    std::shared_ptr<Mailbox<RelayEvent>> m_events = std::make_shared<Mailbox<RelayEvent>>();
};

}  // namespace quintarrow::test
