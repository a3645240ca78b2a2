// The share target as a user meets it: a configured machine shares a file through the real
// controller, publisher and relay client to the relay service over wss, and a second
// device in the room decrypts exactly what the sheet previewed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fstream>
#include <future>

#include "client/RelayClient.h"
#include "platform/AppIdentifiers.h"
#include "platform/BundleInformation.h"
#include "platform/ItemProvider.h"
#include "platform/MainThread.h"
#include "platform/PreferenceSuite.h"
#include "platform/SecureItemStore.h"
#include "protocol/QuintarrowCrypto.h"
#include "relayserver/RelayServer.h"
#include "settings/KeychainStore.h"
#include "share/Publisher.h"
#include "share/ShareViewController.h"
#include "support/MainLoop.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TemporaryFolder.h"
#include "support/TestCertificates.h"

namespace quintarrow {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

const std::string kPairingCode = "481-226-907";
const std::string kToken = "relay-token-for-the-test";

// SetUp has to finish before a publisher is built: Publisher::forRelay is given executors but no
// URL, token or pairing code, so what SetUp stores is how the sending side learns them. The relay
// and the second device get the same values directly, which is what lets the two sides meet.
class ShareToRelay : public ::testing::Test {
protected:
    void SetUp() override {
        // The three environment settings come first because the preference writes and
        // SecureItemStore::fromEnvironment below depend on where they point. Temporary folders
        // keep the test away from the user's own configuration and secrets.
        m_config.setEnvironment("XDG_CONFIG_HOME");
        // The relay presents a certificate issued by the test authority, so TLS verification can
        // succeed only if that authority is among the trusted ones.
        m_trust.emplace("SSL_CERT_FILE", m_certificates.authority().string());
        m_store.emplace("QUINTARROW_SECRET_STORE",
                        "file:" + (m_secrets.path() / "secrets.json").string());

        RelayServerOptions options;
        options.token = kToken;
        options.certificateFile = m_certificates.trusted.certificate;
        options.keyFile = m_certificates.trusted.key;
        m_relay.emplace(options);

        // The relay's address is known only once the server object exists, so this preference is
        // written after m_relay is set up.
        PreferenceSuite::write(AppGroupIdentifier, "relayURL", json::value(m_relay->url()));
        PreferenceSuite::write(AppGroupIdentifier, "deviceID", json::value("share-target"));
        PreferenceSuite::write(AppGroupIdentifier, "deviceName", json::value("Desk"));
        const auto store = SecureItemStore::fromEnvironment();
        const KeychainStore keychain(*store, BundleInformation::main());
        // Both secrets are written under this group. A fatal failure in SetUp makes GoogleTest
        // skip the test body, so no test runs against a half-configured machine.
        ASSERT_TRUE(keychain.sharedAccessGroup().has_value());
        keychain.write(kPairingCode, "pairingCode", keychain.sharedAccessGroup());
        keychain.write(kToken, "relayToken", keychain.sharedAccessGroup());
    }

    // A second device of the same pair, connected before the share starts.
    std::shared_ptr<RelayClient> joinAsSecondDevice(asio::thread_pool& pool,
                                                    std::shared_ptr<RelayEventStream>& events) {
        // The room is derived from the same pairing code that SetUp stores for the sharing side,
        // and the token is the one the relay was started with. A different code here would put
        // this device in another room, and the share would not reach it.
        auto client = std::make_shared<RelayClient>(
            pool.get_executor(),
            RelayConfiguration{m_relay->url(), kToken, QuintarrowCrypto::deriveRoomID(kPairingCode),
                               "second-device", "Laptop", 50, 400});
        // The stream is handed back to the caller because later waits must go on reading from it,
        // after the events consumed here.
        events = client->events();
        // Waiting for Connected keeps the share from being sent before this device is there to
        // receive it. nextEvent returns nothing but a match, so a stream that ends or stays silent
        // shows up as its exception and not as a false expectation.
        EXPECT_TRUE(std::holds_alternative<relay_event::Connected>(
            nextEvent(pool, events, [](const RelayEvent& e) {
                return std::holds_alternative<relay_event::Connected>(e);
            })));
        return client;
    }

    // The controller as the share command hosts it, with the real publisher, loading the one
    // attachment of `provider` until Send is enabled.
    std::shared_ptr<ShareViewController> shareReadyToSend(
        std::shared_ptr<ItemProvider> provider, std::shared_ptr<ExtensionContext>& context) {
        // Shared ownership lets the callback below keep the publisher alive after this function
        // returns, for as long as the controller holds the callback.
        const auto publisher = std::make_shared<Publisher>(
            Publisher::forRelay(m_main.executor(), m_background.get_executor()));
        auto controller = ShareViewController::create(
            m_main.executor(),
            [publisher](const ClipboardPayload& payload, UploadProgressHandler onProgress) {
                return publisher->publish(payload, std::move(onProgress));
            });
        context = std::make_shared<ExtensionContext>(std::vector<InputItem>{
            ExtensionItem{std::vector<std::shared_ptr<ItemProvider>>{std::move(provider)}}});
        // The context has to be in place before the view steps run, since it carries the
        // attachment whose loading enables Send.
        controller->setExtensionContext(context);
        controller->loadView();
        controller->viewDidLoad();
        // Loading finishes through handlers on the main executor, so this thread must run the main
        // loop while it waits. EXPECT is used because GoogleTest's ASSERT macros need a function
        // returning void; that is why the tests assert the button's state again after this call.
        // The preview text is printed on failure.
        EXPECT_TRUE(test::runUntil(m_main.context(), [&] {
            return controller->sheet().sendButton.isEnabled();
        })) << controller->sheet().previewLabel.stringValue();
        return controller;
    }

    // Reads the stream until an event satisfies `wanted`, dropping those before it, and blocks the
    // caller meanwhile. It must be called from outside `pool`: the second device's pool has a
    // single thread, and blocking that one would keep the coroutine from running.
    static RelayEvent nextEvent(asio::thread_pool& pool,
                                const std::shared_ptr<RelayEventStream>& events,
                                const std::function<bool(const RelayEvent&)>& wanted) {
        // The coroutine's result or exception travels back through the future. Stream and
        // predicate are captured by value because after a timeout the coroutine may still be
        // waiting when this function has already left.
        auto future = asio::co_spawn(
            pool,
            [events, wanted]() -> asio::awaitable<RelayEvent> {
                while (auto event = co_await events->next()) {
                    if (wanted(*event)) co_return *event;
                }
                // next() gives an empty result when the stream is over; without this throw the
                // coroutine would end without an event to return.
                throw std::runtime_error("the second device's stream ended");
            },
            asio::use_future);
        // The limit turns an event that never comes into a test failure instead of a hang.
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            throw std::runtime_error("the second device waited in vain");
        }
        return future.get();
    }

    // Declared before the pools: work still finishing on a pool may touch the main loop's
    // executor, so the pools are joined first.
    MainThreadExecutor m_main;
    asio::thread_pool m_background{2};
    asio::thread_pool m_secondDevicePool{1};
    test::TemporaryFolder m_config;
    test::TemporaryFolder m_secrets;
    test::TemporaryFolder m_files;
    test::TestCertificates m_certificates;
    // These three are optional because their values come from other members and are filled in by
    // SetUp. Members are destroyed in reverse order, so the relay goes first, while its
    // certificate files, the folders and the pools still exist.
    std::optional<test::ScopedEnvironmentVariable> m_trust;
    std::optional<test::ScopedEnvironmentVariable> m_store;
    std::optional<RelayServer> m_relay;
};

TEST_F(ShareToRelay, ASharedFileArrivesAsPreviewedAndTheRequestCompletes) {
    const std::filesystem::path file = m_files.path() / "quarterly report.pdf";
    // The explicit length is needed because the text holds a zero byte, at which a plain C string
    // would end. It counts 19 written characters plus the literal's closing zero, which makes the
    // 20 bytes checked at the end. The temporary stream closes with the statement, so the file is
    // complete before it is shared.
    std::ofstream(file, std::ios::binary) << std::string("%PDF-1.7\n\x00\x01\xff binary", 20);

    asio::thread_pool& pool = m_secondDevicePool;
    std::shared_ptr<RelayEventStream> secondDeviceEvents;
    // The second device joins before the controller is created, so it is already listening when
    // Send is clicked.
    const auto secondDevice = joinAsSecondDevice(pool, secondDeviceEvents);

    MainThreadExecutor& main = m_main;
    std::shared_ptr<ExtensionContext> context;
    // The provider answers on a thread of its own, as a host's would.
    const auto controller = shareReadyToSend(
        std::make_shared<FileItemProvider>(file, "com.adobe.pdf", pool.get_executor()), context);
    ASSERT_TRUE(controller->sheet().sendButton.isEnabled());
    EXPECT_EQ(controller->sheet().statusLabel.stringValue(), "Ready to send");
    EXPECT_EQ(controller->sheet().previewLabel.stringValue(), "quarterly report.pdf");

    EXPECT_TRUE(controller->sheet().sendButton.performClick());
    // Publishing continues asynchronously after the click, so the main loop has to run until the
    // request has an outcome.
    ASSERT_TRUE(test::runUntil(main.context(), [&] { return context->outcome().has_value(); }))
        << controller->sheet().previewLabel.stringValue();
    EXPECT_EQ(context->outcome()->kind, ExtensionContext::Outcome::Kind::completed);
    EXPECT_TRUE(context->outcome()->returnedItems.empty());

    // The stream is the one that already yielded Connected; other events before the envelope are
    // skipped.
    const RelayEvent received = nextEvent(pool, secondDeviceEvents, [](const RelayEvent& e) {
        return std::holds_alternative<relay_event::Received>(e);
    });
    const EncryptedEnvelope& envelope = std::get<relay_event::Received>(received).envelope;
    // The sender is the stored deviceID, not the display name "Desk".
    EXPECT_EQ(envelope.sender, "share-target");
    // Decrypting with the pairing code alone shows that the envelope carries everything else the
    // receiving device needs.
    const ClipboardPayload payload = QuintarrowCrypto::decrypt(envelope, kPairingCode);
    ASSERT_TRUE(controller->payload().has_value());
    // Comparing with the controller's own payload ties what arrived to what the sheet was showing,
    // beyond the name and size checked below.
    EXPECT_EQ(payload, *controller->payload());
    ASSERT_TRUE(payload.files.has_value());
    EXPECT_EQ(payload.files->at(0).name, "quarterly report.pdf");
    EXPECT_EQ(payload.files->at(0).size, 20);
    // The client is disconnected while the relay and the pool it runs on are still alive.
    secondDevice->disconnect();
}

TEST_F(ShareToRelay, AWrongTokenIsShownAndSendStaysAvailable) {
    const auto store = SecureItemStore::fromEnvironment();
    const KeychainStore keychain(*store, BundleInformation::main());
    // Replaces the token SetUp stored, before the publisher is created. The relay keeps expecting
    // kToken, and URL and pairing code stay right, so the token is the one thing that does not
    // match.
    keychain.write("not-the-token", "relayToken", keychain.sharedAccessGroup());

    asio::thread_pool& pool = m_secondDevicePool;
    MainThreadExecutor& main = m_main;
    std::shared_ptr<ExtensionContext> context;
    const auto controller =
        shareReadyToSend(std::make_shared<InMemoryItemProvider>(
                             std::vector<InMemoryItemProvider::Representation>{
                                 {"public.plain-text", ProvidedItem{std::string("hello")}}},
                             std::nullopt, pool.get_executor()),
                         context);
    ASSERT_TRUE(controller->sheet().sendButton.isEnabled());

    controller->sendTapped();
    // The failure comes back through the main loop, so the status text is what tells that the
    // attempt is over.
    ASSERT_TRUE(test::runUntil(main.context(), [&] {
        return controller->sheet().statusLabel.stringValue() == "Could not send";
    }));
    EXPECT_EQ(controller->sheet().previewLabel.stringValue(),
              "The relay rejected the relay token.");
    EXPECT_TRUE(controller->sheet().sendButton.isEnabled());
    EXPECT_TRUE(controller->sheet().cancelButton.isEnabled());
    // A failed send must leave the request open: an outcome is final, and the user could then
    // neither retry nor cancel.
    EXPECT_FALSE(context->outcome().has_value());
}

}  // namespace
}  // namespace quintarrow
