#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <thread>

#include "platform/BootClock.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/QuintarrowProtocolError.h"
#include "settings/ShareError.h"
#include "share/Publisher.h"
#include "support/ScriptedRelayClient.h"

namespace quintarrow {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScriptedRelayClient;

constexpr const char* kDisconnectedText = "The relay disconnected before acknowledging the item.";
const std::string kIdentifier = "6f1c2b4e-8a3d-4f5e-9b7c-0d1e2f3a4b5c";

RelayEvent connected() { return relay_event::Connected{}; }
RelayEvent acknowledged(std::string id) { return relay_event::Acknowledged{std::move(id)}; }
RelayEvent failed(std::string message) { return relay_event::Failed{std::move(message)}; }

void acknowledgeEachSend(ScriptedRelayClient& client, const EncryptedEnvelope& envelope) {
    client.push(acknowledged(envelope.id));
}

class PublisherTest : public ::testing::Test {
protected:
    asio::io_context m_main;
    asio::thread_pool m_background{2};
    RelaySettings m_settings{boost::urls::url("wss://relay.example/v1"), "481-226-907",
                             "secret-token", "device-1", "Desk"};
    bool m_settingsFail = false;
    std::function<void(ScriptedRelayClient&)> m_script;
    std::vector<std::shared_ptr<ScriptedRelayClient>> m_clients;
    std::chrono::nanoseconds m_deadline = 300ms;
    std::function<std::chrono::system_clock::time_point()> m_wallClock =
        std::chrono::system_clock::now;
    std::optional<std::string> m_fixedIdentifier = kIdentifier;
    std::thread::id m_mainThread;

    Publisher publisher() {
        Publisher::Dependencies dependencies{
            m_main.get_executor(),
            m_background.get_executor(),
            [this] {
                // The main thread only waits: settings, keys and encryption happen elsewhere.
                EXPECT_NE(std::this_thread::get_id(), m_mainThread);
                if (m_settingsFail) throw ShareError::notConfigured();
                return m_settings;
            },
            [this](RelayConfiguration configuration) {
                auto client = std::make_shared<ScriptedRelayClient>(std::move(configuration));
                if (m_script) m_script(*client);
                m_clients.push_back(client);
                return client;
            },
            m_wallClock,
            {},
            m_deadline};
        if (m_fixedIdentifier) {
            dependencies.makeIdentifier = [id = *m_fixedIdentifier] {
                return boost::uuids::string_generator()(id);
            };
        }
        return Publisher(std::move(dependencies));
    }

    // Runs one publish on the main context to its end; the error it threw, if any.
    std::exception_ptr publish(const ClipboardPayload& payload = ClipboardPayload{1, "hello"},
                               UploadProgressHandler onProgress = {}) {
        m_mainThread = std::this_thread::get_id();
        const Publisher sender = publisher();
        bool finished = false;
        std::exception_ptr outcome;
        asio::co_spawn(m_main, sender.publish(payload, std::move(onProgress)),
                       [&](std::exception_ptr error) {
                           EXPECT_EQ(std::this_thread::get_id(), m_mainThread);
                           outcome = error;
                           finished = true;
                       });
        m_main.restart();
        m_main.run();
        EXPECT_TRUE(finished);
        return outcome;
    }

    ScriptedRelayClient& client() { return *m_clients.at(0); }

    void expectClosedOnce() {
        ASSERT_EQ(m_clients.size(), 1u);
        EXPECT_EQ(client().disconnects, 1);
        EXPECT_EQ(client().operationsInFlightAtDisconnect, 0) << "disconnected during the race";
    }
};

std::string shareErrorText(std::exception_ptr error, ShareError::Kind kind) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ShareError& shareError) {
        EXPECT_EQ(shareError.kind(), kind);
        return shareError.errorDescription();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not a ShareError: " << other.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

TEST_F(PublisherTest, SendsOnceOnConnectedAndReturnsOnItsAcknowledgement) {
    m_script = [](ScriptedRelayClient& client) {
        client.initialEvents = {relay_event::Connecting{}, connected()};
        client.onSend = acknowledgeEachSend;
    };
    EXPECT_EQ(publish(), nullptr);
    expectClosedOnce();
    ASSERT_EQ(client().sent.size(), 1u);
    EXPECT_EQ(client().sent[0].id, kIdentifier);
}

TEST_F(PublisherTest, FillsTheConfigurationAndEncryptsForTheRoom) {
    m_script = [](ScriptedRelayClient& client) {
        client.initialEvents = {connected()};
        client.onSend = acknowledgeEachSend;
    };
    std::vector<std::chrono::system_clock::time_point> readings = {
        std::chrono::system_clock::time_point(1734355200123ms + 999us),
        std::chrono::system_clock::time_point(1734355200456ms)};
    m_wallClock = [&readings] {
        auto reading = readings.front();
        readings.erase(readings.begin());
        return reading;
    };
    const ClipboardPayload payload{1, "https://a.example/", std::nullopt, std::nullopt,
                                   ClipboardBookmark{"a.example", "https://a.example/"}};
    ASSERT_EQ(publish(payload), nullptr);

    const RelayConfiguration& configuration = client().configuration;
    EXPECT_EQ(configuration.relayURL, "wss://relay.example/v1");
    EXPECT_EQ(configuration.relayToken, "secret-token");
    EXPECT_EQ(configuration.roomID, QuintarrowCrypto::deriveRoomID("481-226-907"));
    EXPECT_EQ(configuration.deviceID, "device-1");
    EXPECT_EQ(configuration.deviceName, "Desk");
    EXPECT_EQ(configuration.reconnectDelayMilliseconds, 500);
    EXPECT_EQ(configuration.maxReconnectDelayMilliseconds, 30000);
    EXPECT_FALSE(configuration.receive) << "a share asks for no envelopes";

    const EncryptedEnvelope& envelope = client().sent.at(0);
    EXPECT_EQ(envelope.lamport, 1734355200123) << "lamport is the first reading, truncated";
    EXPECT_EQ(envelope.createdAt, 1734355200456);
    EXPECT_FALSE(envelope.expiresAt.has_value());
    EXPECT_EQ(envelope.sender, "device-1");
    EXPECT_EQ(QuintarrowCrypto::decrypt(envelope, "481-226-907"), payload);
}

TEST_F(PublisherTest, ProgressReachesTheMainThreadThinnedAndEndsAtTheTotal) {
    m_script = [](ScriptedRelayClient& client) {
        client.initialEvents = {connected()};
        client.onSend = acknowledgeEachSend;
        // Reported faster than anyone could read: only the first and the last get through.
        client.progressSteps = [](std::uint64_t total) {
            return std::vector<std::uint64_t>{1, 2, 3, total};
        };
    };
    std::vector<UploadProgress> reports;
    const auto onProgress = [&](UploadProgress progress) {
        EXPECT_EQ(std::this_thread::get_id(), m_mainThread);
        reports.push_back(progress);
    };
    ASSERT_EQ(publish(ClipboardPayload{1, "hello"}, onProgress), nullptr);
    ASSERT_EQ(reports.size(), 2u);
    const std::uint64_t total = reports[1].total;
    EXPECT_EQ(reports[0], (UploadProgress{1, total}));
    EXPECT_EQ(reports[1], (UploadProgress{total, total}));
}

TEST_F(PublisherTest, SendsOnlyOnceWhenConnectedTwice) {
    m_script = [](ScriptedRelayClient& client) {
        client.initialEvents = {connected(), relay_event::Disconnected{"reset"},
                                relay_event::Reconnecting{1, 500}, connected()};
        client.onSend = [](ScriptedRelayClient& c, const EncryptedEnvelope& envelope) {
            if (c.sent.size() == 1) return;  // acknowledge only after the reconnection
            c.push(acknowledged(envelope.id));
        };
    };
    const std::exception_ptr outcome = publish();
    EXPECT_EQ(client().sent.size(), 1u);
    EXPECT_EQ(shareErrorText(outcome, ShareError::Kind::timedOut),
              "The relay did not acknowledge this item in time.");
    expectClosedOnce();
}

TEST_F(PublisherTest, AnAcknowledgementCountsEvenBeforeTheEnvelopeIsSent) {
    m_script = [](ScriptedRelayClient& client) {
        client.initialEvents = {acknowledged(kIdentifier)};
    };
    EXPECT_EQ(publish(), nullptr);
    EXPECT_TRUE(client().sent.empty());
    expectClosedOnce();
}

TEST_F(PublisherTest, EveryFailureEndsTheSendWithItsText) {
    struct Case {
        const char* name;
        std::function<void(ScriptedRelayClient&)> script;
        ShareError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"failed before sending",
         [](ScriptedRelayClient& c) {
             c.initialEvents = {failed("The relay rejected the relay token.")};
         },
         ShareError::Kind::relay, "The relay rejected the relay token."},
        {"failed after sending",
         [](ScriptedRelayClient& c) {
             c.initialEvents = {connected()};
             c.onSend = [](ScriptedRelayClient& s, const EncryptedEnvelope&) {
                 s.push(failed("Room is full."));
             };
         },
         ShareError::Kind::relay, "Room is full."},
        {"failed with an empty message",
         [](ScriptedRelayClient& c) { c.initialEvents = {failed("")}; }, ShareError::Kind::relay,
         ""},
        {"stream ends before sending",
         [](ScriptedRelayClient& c) {
             c.initialEvents = {relay_event::Connecting{}};
             c.endStream();
         },
         ShareError::Kind::relay, kDisconnectedText},
        {"stream ends after sending",
         [](ScriptedRelayClient& c) {
             c.initialEvents = {connected()};
             c.onSend = [](ScriptedRelayClient& s, const EncryptedEnvelope&) { s.endStream(); };
         },
         ShareError::Kind::relay, kDisconnectedText},
        {"acknowledgement of another envelope",
         [](ScriptedRelayClient& c) {
             c.initialEvents = {connected()};
             c.onSend = [](ScriptedRelayClient& s, const EncryptedEnvelope&) {
                 s.push(acknowledged("00000000-0000-4000-8000-000000000000"));
             };
         },
         ShareError::Kind::timedOut, "The relay did not acknowledge this item in time."},
        {"relay never answers", [](ScriptedRelayClient&) {}, ShareError::Kind::timedOut,
         "The relay did not acknowledge this item in time."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_clients.clear();
        m_script = c.script;
        EXPECT_EQ(shareErrorText(publish(), c.kind), c.text);
        expectClosedOnce();
    }
}

TEST_F(PublisherTest, TheDeadlineBoundsARelayThatDoesNotMoveNotAnUploadThatDoes) {
    // The deadline is 300 ms; each case's upload reports progress in eight steps.
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> pauses;
        bool acknowledged;
        std::optional<ShareError::Kind> failure;
    };
    using std::chrono::milliseconds;
    const std::vector<milliseconds> steady(8, 100ms);  // 800 ms in all, never 300 ms still
    std::vector<milliseconds> stalling(3, 50ms);
    stalling.push_back(600ms);  // the relay stops reading for longer than the deadline
    const Case cases[] = {
        {"an upload that keeps moving past the deadline", steady, true, std::nullopt},
        {"an upload that stalls", stalling, true, ShareError::Kind::timedOut},
        {"no acknowledgement after the last byte", steady, false, ShareError::Kind::timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_clients.clear();
        m_script = [&c](ScriptedRelayClient& client) {
            client.initialEvents = {connected()};
            client.progressSteps = [](std::uint64_t total) {
                std::vector<std::uint64_t> steps;
                for (std::uint64_t i = 1; i <= 8; ++i) steps.push_back(total * i / 8);
                return steps;
            };
            client.pauseBeforeStep = c.pauses;
            if (c.acknowledged) {
                client.onSend = [](ScriptedRelayClient& s, const EncryptedEnvelope& envelope) {
                    s.push(acknowledged(envelope.id));
                };
            }
        };
        std::vector<UploadProgress> shown;
        const auto outcome = publish(ClipboardPayload{1, "hello"},
                                     [&](UploadProgress progress) { shown.push_back(progress); });
        if (c.failure) {
            EXPECT_EQ(shareErrorText(outcome, *c.failure),
                      "The relay did not acknowledge this item in time.");
        } else {
            EXPECT_FALSE(outcome);
            // The sheet followed the upload to its end.
            ASSERT_FALSE(shown.empty());
            EXPECT_EQ(shown.back().sent, shown.back().total);
        }
        expectClosedOnce();
    }
}

TEST_F(PublisherTest, AFailingSendGivesTheClientsOwnError) {
    m_script = [](ScriptedRelayClient& client) {
        client.initialEvents = {connected()};
        client.onSend = [](ScriptedRelayClient&, const EncryptedEnvelope&) {
            throw std::runtime_error("The connection to the relay was reset.");
        };
    };
    const std::exception_ptr outcome = publish();
    try {
        std::rethrow_exception(outcome);
    } catch (const ShareError&) {
        ADD_FAILURE() << "the client's error was replaced";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The connection to the relay was reset.");
    }
    expectClosedOnce();
}

TEST_F(PublisherTest, UnusableSettingsCreateNoClient) {
    m_settingsFail = true;
    EXPECT_EQ(shareErrorText(publish(), ShareError::Kind::notConfigured),
              "Open Quintarrow first and save the pairing code and relay settings.");
    EXPECT_TRUE(m_clients.empty());
}

TEST_F(PublisherTest, AnEmptyPairingCodeIsRefusedByTheCoreBeforeAnyClientExists) {
    m_settings.pairingCode = "";
    const std::exception_ptr outcome = publish();
    EXPECT_THROW(std::rethrow_exception(outcome), QuintarrowProtocolError);
    EXPECT_TRUE(m_clients.empty());
}

TEST_F(PublisherTest, EverySendHasItsOwnIdentifier) {
    m_fixedIdentifier.reset();
    m_script = [](ScriptedRelayClient& client) {
        client.initialEvents = {connected()};
        client.onSend = acknowledgeEachSend;
    };
    ASSERT_EQ(publish(), nullptr);
    ASSERT_EQ(publish(), nullptr);
    ASSERT_EQ(m_clients.size(), 2u);
    EXPECT_NE(m_clients[0]->sent.at(0).id, m_clients[1]->sent.at(0).id);
    EXPECT_EQ(m_clients[1]->disconnects, 1);
}

TEST_F(PublisherTest, TheRealDeadlineIsFifteenSecondsOnTheBootClock) {
    m_deadline = Publisher::Dependencies{}.deadline;
    EXPECT_EQ(m_deadline, 15s);
    const auto start = BootClock::now();
    EXPECT_EQ(shareErrorText(publish(), ShareError::Kind::timedOut),
              "The relay did not acknowledge this item in time.");
    EXPECT_GE(BootClock::now() - start, 15s);
    expectClosedOnce();
}

}  // namespace
}  // namespace quintarrow
