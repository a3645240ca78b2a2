/*
 * Drives relay clients against relay servers started inside the test process and checks the events
 * that the clients report. A test typically starts a server, then hands run() a coroutine that
 * makes clients, takes their event streams with events() and reads them through waitFor or
 * nextEvent in the order the relay is expected to answer. The clients work on a thread pool while
 * the coroutine runs on the test's own thread; the two meet in the event streams and in awaited
 * sends. Reading consumes an event, so the order of the waits matters: what one wait passes over,
 * a later one cannot find. Server counts are checked once run() has returned.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/RelayClient.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/RelayAddress.h"
#include "relayserver/RelayServer.h"
#include "support/RedisServer.h"
#include "support/TemporaryFolder.h"
#include "support/TestCertificates.h"

namespace quintarrow {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace relay_event;

// The default of configurationFor and the token that the servers here are started with, so a
// client is let in unless a test passes another one.
constexpr const char* token = "test-token-3f9a";
// The room is derived from this code and the text is encrypted with it, so both ends of a
// conversation must use the same one.
constexpr const char* pairingCode = "amber falcon 42";
/// Any room identifier will do where the pairing code does not matter.
const std::string testRoom(64, 'e');

// The peer name is made from the device id: "sender" shows up to others as "sender laptop". The
// last two values are the first and the longest reconnection delay in milliseconds;
// ReconnectsWithBackoffWhenTheRelayRestarts computes its expected delays from them, so change both
// places together.
RelayConfiguration configurationFor(const std::string& url, const std::string& room,
                                    const std::string& device,
                                    const std::string& relayToken = token) {
    return {url, relayToken, room, device, device + " laptop", 50, 400};
}

// The timer lives in the coroutine frame, so it outlasts its own wait. When a sleep is one side of
// an `||` and the other side finishes first, the wait is cancelled and the sleep ends early.
asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

/// The next event, or nothing when the stream has ended; throws when none comes in time, so
/// that a fault shows as a failed test rather than a hung one.
asio::awaitable<std::optional<RelayEvent>> nextEvent(RelayEventStream& stream) {
    // The first side to succeed decides the index of the result and the other side is cancelled: 0
    // holds what the stream gave, 1 means that the time ran out. An exception from next() does not
    // settle the race, as `||` waits for a success, so it would surface as the timeout below.
    auto result = co_await (stream.next() || sleepFor(10s));
    if (result.index() == 1) throw std::runtime_error("no relay event within 10 seconds");
    co_return std::get<0>(std::move(result));
}

// Only these two kinds are shown with their text; any other is named by its position in the
// variant, which is enough to find it in the declaration.
std::string describe(const RelayEvent& event) {
    if (const auto* failed = std::get_if<Failed>(&event)) return "failed: " + failed->message;
    if (const auto* disconnected = std::get_if<Disconnected>(&event)) {
        return "disconnected: " + disconnected->reason;
    }
    return "event #" + std::to_string(event.index());
}

/// Reads until an event of type `Wanted`; every other event but presence and connection
/// progress is a test failure.
template <class Wanted>
asio::awaitable<Wanted> waitFor(RelayEventStream& stream, std::vector<RelayEvent>* seen = nullptr) {
    for (;;) {
        auto event = co_await nextEvent(stream);
        if (!event) throw std::runtime_error("the event stream ended");
        // Recorded before the type is looked at, so `seen` ends with the wanted event itself. A
        // rejected token, for example, leaves two entries: Connecting and Failed.
        if (seen != nullptr) seen->push_back(*event);
        // Tested ahead of the failure check, so that waitFor<Failed> and waitFor<Received> return
        // their event instead of throwing on it. Whatever is neither wanted nor a failure is
        // dropped here, an Acknowledged or PeerJoined included, and a later waitFor will not see
        // it.
        if (auto* wanted = std::get_if<Wanted>(&*event)) co_return std::move(*wanted);
        if (std::holds_alternative<Failed>(*event) || std::holds_alternative<Received>(*event)) {
            throw std::runtime_error("unexpected " + describe(*event));
        }
    }
}

/// The client's own executor is a thread pool, as in the program; the test's coroutine runs on
/// an io_context of the test's thread.
class RelayTest : public ::testing::Test {
protected:
    // The body is held by value until run() returns, because a coroutine lambda reaches its
    // captures through the closure object and not through its own frame. Call it once per test: an
    // io_context that has run out of work needs restart() before it can run again.
    void run(std::function<asio::awaitable<void>()> body) {
        auto done = asio::co_spawn(m_io, body(), asio::use_future);
        // Returns as soon as the coroutine has finished and no work is left, so the 60 seconds are
        // spent only by a test that hangs.
        m_io.run_for(60s);
        // Checked without waiting, because nothing runs m_io any more: calling get() on an
        // unfinished future would block for good. The assertion returns from run(), not from the
        // test that called it.
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the test did not finish";
        // Rethrows what escaped the coroutine, such as the errors of waitFor, so that googletest
        // reports it as a failure.
        done.get();
    }

    // The client gets the pool's executor, so its work goes on while the test's coroutine is
    // suspended or busy.
    std::unique_ptr<RelayClient> makeClient(RelayConfiguration configuration) {
        return std::make_unique<RelayClient>(m_pool.get_executor(), std::move(configuration));
    }

    // Encrypted with the shared pairing code, so a test can decrypt what arrives with the same
    // code. The id is drawn anew on each call, which lets an acknowledgement be matched to its
    // envelope.
    static EncryptedEnvelope envelopeWithText(const std::string& text, const std::string& sender) {
        return QuintarrowCrypto::encrypt(ClipboardPayload{1, text}, pairingCode, sender, 1,
                                         1700000000000, std::nullopt,
                                         boost::uuids::random_generator()());
    }

    /// An envelope of the given ciphertext size, not encrypted: the relay only reads headers.
    static EncryptedEnvelope envelopeOfSize(std::size_t ciphertextBytes) {
        EncryptedEnvelope envelope;
        // All these envelopes share one sender and filler, so the random id is what tells them
        // apart.
        envelope.id = boost::uuids::to_string(boost::uuids::random_generator()());
        envelope.sender = "bulk";
        envelope.ciphertext.assign(ciphertextBytes, 0x5a);
        return envelope;
    }

    // Declared before m_io and so destroyed after it: coroutine frames that still wait in m_io,
    // with the clients they own, go while the pool exists.
    asio::thread_pool m_pool{2};
    asio::io_context m_io;
};

// One row of the transport table. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct Transport {
    const char* name;
    bool secure;
};

// googletest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

class RelayConversation : public RelayTest, public ::testing::WithParamInterface<Transport> {};

// Three devices take part: one sends, one is connected at that time, and one joins afterwards and
// must still get the envelope.
TEST_P(RelayConversation, DeliversToTheRoomAndToLaterDevices) {
    // Declared ahead of the relay so that the certificate files outlive the server that is given
    // their paths. It stays empty for the plain transport.
    std::optional<test::TestCertificates> certificates;
    RelayServerOptions options{.token = token};
    std::string url;
    if (GetParam().secure) {
        certificates.emplace();
        // OpenSSL takes its default trust file from this variable, so the test authority has to be
        // in place before a client connects. The setting lasts for the whole process, hence the
        // overwrite flag for later tests.
        setenv("SSL_CERT_FILE", certificates->authority().c_str(), 1);
        options.certificateFile = certificates->trusted.certificate;
        options.keyFile = certificates->trusted.key;
    }
    RelayServer relay(options);
    // By name over TLS, so that the server name and the DNS name check are used.
    url = (GetParam().secure ? "wss://localhost:" : "ws://127.0.0.1:") +
          std::to_string(relay.port()) + "/relay";
    auto room = QuintarrowCrypto::deriveRoomID(pairingCode);

    run([&]() -> asio::awaitable<void> {
        auto sender = makeClient(configurationFor(url, room, "sender"));
        auto senderEvents = sender->events();
        auto joined = co_await waitFor<Connected>(*senderEvents);
        EXPECT_TRUE(joined.peers.empty());

        auto receiver = makeClient(configurationFor(url, room, "receiver"));
        auto receiverEvents = receiver->events();
        joined = co_await waitFor<Connected>(*receiverEvents);
        EXPECT_EQ(joined.peers.size(), 1u);
        // ASSERT macros use a plain return, which a coroutine does not allow. This check stands in
        // for one, so that peers[0] is not read from an empty list.
        if (joined.peers.size() != 1) co_return;
        EXPECT_EQ(joined.peers[0].id, "sender");
        EXPECT_EQ(joined.peers[0].name, "sender laptop");
        // Has to be read before the wait for the acknowledgement, which would pass over it. It
        // also makes the next PeerJoined in this stream the one for "late".
        auto arrived = co_await waitFor<PeerJoined>(*senderEvents);
        EXPECT_EQ(arrived.device.id, "receiver");
        EXPECT_EQ(arrived.device.name, "receiver laptop");

        auto envelope = envelopeWithText("hello from the sender", "sender");
        co_await sender->send(envelope);
        auto ack = co_await waitFor<Acknowledged>(*senderEvents);
        EXPECT_EQ(ack.id, envelope.id);

        auto received = co_await waitFor<Received>(*receiverEvents);
        EXPECT_EQ(received.envelope.binary(), envelope.binary());
        EXPECT_EQ(QuintarrowCrypto::decrypt(received.envelope, pairingCode).text,
                  "hello from the sender");

        auto late = makeClient(configurationFor(url, room, "late"));
        auto lateEvents = late->events();
        joined = co_await waitFor<Connected>(*lateEvents);
        // The sender and the receiver, both still connected; the joining device is not in its own
        // list.
        EXPECT_EQ(joined.peers.size(), 2u);
        received = co_await waitFor<Received>(*lateEvents);
        EXPECT_EQ(received.envelope, envelope);

        receiver->disconnect();
        // The arrival of "late" may already be waiting in this stream. Disconnecting drops what is
        // unread, so the very next read has to give the end.
        auto receiverEnd = co_await nextEvent(*receiverEvents);
        EXPECT_FALSE(receiverEnd);
        // Joining and leaving reach the sender in order.
        auto lateJoined = co_await waitFor<PeerJoined>(*senderEvents);
        EXPECT_EQ(lateJoined.device.id, "late");
        auto receiverLeft = co_await waitFor<PeerLeft>(*senderEvents);
        EXPECT_EQ(receiverLeft.device.id, "receiver");
        sender->disconnect();
        late->disconnect();
    });
    EXPECT_EQ(relay.counts().envelopesKept, 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayConversation,
                         ::testing::Values(Transport{"ws", false}, Transport{"wss", true}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(RelayTest, AnEnvelopeAnotherRelayReadsBackFromRedisArrivesWhole) {
    // That relay writes a large envelope to its devices as its pieces come back from Redis, in
    // several frames: the client puts them together byte for byte.
    test::TemporaryFolder folder;
    // The folder, the Redis server and the relays are declared in this order so that they are torn
    // down in reverse: the relays first, then their store, then the folder holding its socket.
    auto redis = test::startRedisServer(folder.path());
    const RelayServerOptions options{.token = token,
                                     .store = "unix:" + test::redisSocketPath(folder.path())};
    // The sender joins `near` and the receiver joins `far`, so the envelope can cross only through
    // the shared store.
    RelayServer near(options);
    RelayServer far(options);
    // 5,242,883 bytes: an odd size, so cutting it into pieces of any power of two above 1 leaves a
    // shorter last piece.
    auto envelope = envelopeOfSize(5 * 1024 * 1024 + 3);
    for (std::size_t i = 0; i < envelope.ciphertext.size(); ++i) {
        // Gives 0, 131, 11 and so on, repeating every 251 bytes. As 251 is odd and prime, the
        // pattern does not line up with power-of-two piece sizes, so a piece lost, repeated or out
        // of place changes the bytes compared.
        envelope.ciphertext[i] = static_cast<std::uint8_t>(i * 131 % 251);
    }

    run([&]() -> asio::awaitable<void> {
        // Connected before anything is sent, so the envelope reaches it as a live delivery and not
        // as part of a kept backlog.
        auto receiver = makeClient(configurationFor(far.url(), testRoom, "receiver"));
        auto receiverEvents = receiver->events();
        co_await waitFor<Connected>(*receiverEvents);
        auto sender = makeClient(configurationFor(near.url(), testRoom, "sender"));
        auto senderEvents = sender->events();
        co_await waitFor<Connected>(*senderEvents);
        co_await sender->send(envelope);
        co_await waitFor<Acknowledged>(*senderEvents);
        auto received = co_await waitFor<Received>(*receiverEvents);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes, as
        // EXPECT_EQ would.
        EXPECT_TRUE(received.envelope.binary() == envelope.binary());
        sender->disconnect();
        receiver->disconnect();
    });
}

TEST_F(RelayTest, WrongTokenFailsOnceAndEndsTheStream) {
    RelayServer relay({.token = token});
    const std::string wrongToken = "not-the-token";
    run([&]() -> asio::awaitable<void> {
        auto client = makeClient(configurationFor(relay.url(), testRoom, "device", wrongToken));
        auto events = client->events();
        std::vector<RelayEvent> seen;
        auto failed = co_await waitFor<Failed>(*events, &seen);
        EXPECT_EQ(failed.message, "The relay rejected the relay token.");
        auto end = co_await nextEvent(*events);
        EXPECT_FALSE(end);
        // Read a second time on purpose: a stream that has ended keeps reporting its end instead
        // of waiting.
        end = co_await nextEvent(*events);
        EXPECT_FALSE(end);
        EXPECT_EQ(seen.size(), 2u);
        EXPECT_TRUE(!seen.empty() && std::holds_alternative<Connecting>(seen[0]));
        try {
            co_await client->send(envelopeOfSize(16));
            ADD_FAILURE() << "send succeeded without a connection";
        } catch (const RelayError& error) {
            // Error texts may end up in logs or on screen, so the token must not appear in them.
            EXPECT_EQ(std::string(error.what()).find(wrongToken), std::string::npos);
        }
        // Give a reconnection storm, if there were one, the time to show.
        co_await sleepFor(300ms);
    });
    // With delays of 50 and 100 ms, each at most 20 % longer, a client that retried would have
    // made two more attempts within 60 + 120 = 180 ms. The 300 ms pause covers that, so a count of
    // 1 shows that it gave up at once.
    EXPECT_EQ(relay.counts().rejectedUpgrades, 1u);
    EXPECT_EQ(relay.counts().joins, 0u);
}

// One row of the certificate table: which pair the relay presents, which host the client's URL
// names, and whether the client should accept that combination.
struct CertificateCase {
    const char* name;
    // A pointer to member, because the table is built before any certificates exist; each test
    // applies it to the set it has just generated.
    test::TestCertificates::Pair test::TestCertificates::*certificate;
    const char* host;
    bool verifies;
};

void PrintTo(const CertificateCase& row, std::ostream* out) { *out << row.name; }

class RelayCertificates : public RelayTest,
                          public ::testing::WithParamInterface<CertificateCase> {};

// Either outcome is settled by the first decisive event: Connected for a row that verifies,
// otherwise a single Failed followed by the end of the stream, with no retry.
TEST_P(RelayCertificates, ConnectsOnlyToAVerifiedRelay) {
    test::TestCertificates certificates;
    setenv("SSL_CERT_FILE", certificates.authority().c_str(), 1);
    const auto& pair = certificates.*(GetParam().certificate);
    RelayServer relay({.token = token, .certificateFile = pair.certificate, .keyFile = pair.key});
    auto url = std::string("wss://") + GetParam().host + ":" + std::to_string(relay.port());
    run([&]() -> asio::awaitable<void> {
        auto client = makeClient(configurationFor(url, testRoom, "device"));
        auto events = client->events();
        if (GetParam().verifies) {
            co_await waitFor<Connected>(*events);
            client->disconnect();
            co_return;
        }
        auto failed = co_await waitFor<Failed>(*events);
        EXPECT_TRUE(failed.message.starts_with("The relay's certificate could not be verified"))
            << failed.message;
        EXPECT_EQ(failed.message.find(token), std::string::npos);
        auto end = co_await nextEvent(*events);
        EXPECT_FALSE(end);
    });
    // The token is right in each row, so a client that carried on past a bad certificate would
    // show up as a join.
    EXPECT_EQ(relay.counts().joins, GetParam().verifies ? 1u : 0u);
    EXPECT_EQ(relay.counts().rejectedUpgrades, 0u);
}

// The good certificate is tried by address here, because the "wss" run of RelayConversation
// already connects to it by name.
INSTANTIATE_TEST_SUITE_P(
    Certificates, RelayCertificates,
    ::testing::Values(
        CertificateCase{"TrustedByAddress", &test::TestCertificates::trusted, "127.0.0.1", true},
        CertificateCase{"UnknownAuthority", &test::TestCertificates::unknownAuthority, "localhost",
                        false},
        CertificateCase{"UnknownAuthorityByAddress", &test::TestCertificates::unknownAuthority,
                        "127.0.0.1", false},
        CertificateCase{"OtherHostName", &test::TestCertificates::otherHost, "localhost", false},
        CertificateCase{"OtherHostByAddress", &test::TestCertificates::otherHost, "127.0.0.1",
                        false},
        // Only the subject alternative names count, never the subject's common name.
        CertificateCase{"CommonNameOnly", &test::TestCertificates::commonNameOnly, "localhost",
                        false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(RelayTest, ReconnectsWithBackoffWhenTheRelayRestarts) {
    // Held by pointer so that the coroutine can destroy the relay and start another in its place.
    auto relay = std::make_unique<RelayServer>(RelayServerOptions{.token = token});
    // Copied while the relay exists: both are needed after it is gone, the port so that the second
    // relay answers at the URL the client keeps trying.
    const auto port = relay->port();
    const auto url = relay->url();
    run([&]() -> asio::awaitable<void> {
        auto client = makeClient(configurationFor(url, testRoom, "device"));
        auto events = client->events();
        co_await waitFor<Connected>(*events);

        relay.reset();
        co_await waitFor<Disconnected>(*events);
        // No relay is listening while these are collected, so each attempt fails and leads to the
        // next, longer delay.
        std::vector<Reconnecting> attempts;
        while (attempts.size() < 5) attempts.push_back(co_await waitFor<Reconnecting>(*events));
        relay = std::make_unique<RelayServer>(RelayServerOptions{.port = port, .token = token});
        std::vector<RelayEvent> seen;
        co_await waitFor<Connected>(*events, &seen);

        // 50 ms doubling up to 400 ms, each within 20 % either way.
        const std::int64_t expected[] = {50, 100, 200, 400, 400};
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            EXPECT_EQ(attempts[i].attempt, int(i) + 1);
            // The bounds are 80 % and 120 % in whole numbers: 50 allows 40 to 60 ms, and 400
            // allows 320 to 480 ms. The fifth attempt repeats 400 to show that the delay stops
            // growing.
            EXPECT_GE(attempts[i].delayMilliseconds, expected[i] * 8 / 10) << i;
            EXPECT_LE(attempts[i].delayMilliseconds, expected[i] * 12 / 10) << i;
        }

        // A welcome starts the backoff over.
        relay.reset();
        co_await waitFor<Disconnected>(*events);
        auto first = co_await waitFor<Reconnecting>(*events);
        EXPECT_EQ(first.attempt, 1);
        // 60 is 50 ms plus 20 %. Without the reset the delay would still be near 400 ms, at least
        // 320.
        EXPECT_LE(first.delayMilliseconds, 60);
        // Called while the client is between attempts, so this also checks that a pending
        // reconnection does not keep the stream open.
        client->disconnect();
        auto end = co_await nextEvent(*events);
        EXPECT_FALSE(end);
    });
}

TEST_F(RelayTest, KeepsTheNewestEnvelopesWithinTheRoomBound) {
    // Room for two of these envelopes, not three.
    const auto size = envelopeOfSize(400).binary().size();
    // Two and a half envelopes: the second still fits, the third would bring the total to three,
    // so the oldest has to go.
    RelayServer relay({.token = token, .roomByteLimit = 2 * size + size / 2});
    run([&]() -> asio::awaitable<void> {
        auto sender = makeClient(configurationFor(relay.url(), testRoom, "sender"));
        auto senderEvents = sender->events();
        co_await waitFor<Connected>(*senderEvents);
        std::vector<std::string> sent;
        for (int i = 0; i < 3; ++i) {
            auto envelope = envelopeOfSize(400);
            sent.push_back(envelope.id);
            co_await sender->send(envelope);
            // Waiting for each acknowledgement keeps one envelope under way at a time, so `sent`
            // has the relay's order.
            co_await waitFor<Acknowledged>(*senderEvents);
        }

        auto late = makeClient(configurationFor(relay.url(), testRoom, "late"));
        auto lateEvents = late->events();
        co_await waitFor<Connected>(*lateEvents);
        auto first = co_await waitFor<Received>(*lateEvents);
        auto second = co_await waitFor<Received>(*lateEvents);
        // The first envelope was dropped, and the two that remain arrive oldest first.
        EXPECT_EQ(first.envelope.id, sent[1]);
        EXPECT_EQ(second.envelope.id, sent[2]);
        sender->disconnect();
        late->disconnect();
    });
}

TEST_F(RelayTest, SendOnlyClientGetsNoEnvelopesAndIsToldItsProgress) {
    RelayServer relay({.token = token});
    run([&]() -> asio::awaitable<void> {
        auto receiver = makeClient(configurationFor(relay.url(), testRoom, "receiver"));
        auto receiverEvents = receiver->events();
        co_await waitFor<Connected>(*receiverEvents);
        const auto kept = envelopeOfSize(100);
        co_await receiver->send(kept);
        co_await waitFor<Acknowledged>(*receiverEvents);

        // Joins a room that keeps an envelope, while another is published into it.
        RelayConfiguration sendOnly = configurationFor(relay.url(), testRoom, "share");
        // Everything else matches a normal device, so any difference in what the client is sent
        // comes from this flag.
        sendOnly.receive = false;
        auto sender = makeClient(sendOnly);
        auto senderEvents = sender->events();
        co_await waitFor<Connected>(*senderEvents);
        const auto live = envelopeOfSize(100);
        co_await receiver->send(live);
        co_await waitFor<Acknowledged>(*receiverEvents);

        // Over three parts of the message, so progress is told more than once; the envelope is
        // sealed part by part as it is written.
        ClipboardPayload payload;
        payload.files = std::vector{PortableClipboardEntry::fileOfBytes(
            "big.bin", std::make_shared<const std::vector<std::uint8_t>>(1'800'000, 0xa7))};
        const auto big = std::make_shared<const SealedEnvelope>(
            QuintarrowCrypto::beginSeal(payload, pairingCode, "share", 1, 1700000000000,
                                        std::nullopt, boost::uuids::random_generator()()));
        const std::uint64_t total = big->size();
        // The expected reports below depend on this. With a total between 2 and 3 MiB there are
        // two full 1 MiB steps and a shorter last one; a change to the payload size has to stay in
        // that range.
        EXPECT_GT(total, 2u * 1024 * 1024);
        // The callback keeps a reference to this vector, so it is declared ahead of the send and
        // read after the send has completed.
        std::vector<UploadProgress> reports;
        co_await sender->send(big,
                              [&reports](UploadProgress progress) { reports.push_back(progress); });
        // Anything the relay sent the share before this acknowledgement fails waitFor.
        const auto ack = co_await waitFor<Acknowledged>(*senderEvents);
        EXPECT_EQ(ack.id, big->id);

        // Each report gives the bytes written so far, not the size of the part: 1,048,576, then
        // 2,097,152, then the exact total.
        EXPECT_EQ(reports, (std::vector<UploadProgress>{
                               {1024 * 1024, total}, {2 * 1024 * 1024, total}, {total, total}}));

        // The receiving device gets every envelope, the share's too, whole.
        const auto received = co_await waitFor<Received>(*receiverEvents);
        // The receiver published `kept` and `live` itself. That its first Received is the share's
        // envelope shows that a device is not sent its own.
        EXPECT_EQ(received.envelope.id, big->id);
        EXPECT_EQ(QuintarrowCrypto::decrypt(received.envelope, pairingCode), payload);
        sender->disconnect();
        receiver->disconnect();
    });
    // `kept`, `live` and the share's envelope; a device that does not receive still adds to the
    // room.
    EXPECT_EQ(relay.counts().envelopesKept, 3u);
}

TEST_F(RelayTest, RelayErrorBecomesFailedAndTheConnectionStays) {
    RelayServer relay({.token = token});
    run([&]() -> asio::awaitable<void> {
        auto client = makeClient(configurationFor(relay.url(), testRoom, "device"));
        auto events = client->events();
        co_await waitFor<Connected>(*events);

        // The ciphertext alone is exactly 64 MiB, so the id and sender around it are what take the
        // envelope over the limit. The send itself completes; the refusal comes back later as an
        // event.
        co_await client->send(envelopeOfSize(std::size_t{64} * 1024 * 1024));
        auto failed = co_await waitFor<Failed>(*events);
        EXPECT_EQ(failed.message, "The envelope is larger than 64 MiB.");

        auto small = envelopeOfSize(16);
        // A send without a connection throws RelayError, so getting through here needs the client
        // to be connected after the refusal.
        co_await client->send(small);
        auto ack = co_await waitFor<Acknowledged>(*events);
        EXPECT_EQ(ack.id, small.id);
        client->disconnect();
    });
    // Only the small envelope; the refused one was not stored.
    EXPECT_EQ(relay.counts().envelopesKept, 1u);
}

TEST_F(RelayTest, PolicyCloseEndsTheStreamWithoutFailure) {
    RelayServer relay({.token = token});
    run([&]() -> asio::awaitable<void> {
        // The relay closes with 1008 a hello without a room.
        auto client = makeClient(configurationFor(relay.url(), "", "device"));
        auto events = client->events();
        std::vector<RelayEvent> seen;
        // Read by hand because the end of the stream is the expected result here, and waitFor
        // throws on it. Collecting everything also lets the test show that neither Failed nor
        // Disconnected came before the end.
        for (;;) {
            auto event = co_await nextEvent(*events);
            if (!event) break;
            seen.push_back(*event);
        }
        EXPECT_EQ(seen.size(), 1u);
        EXPECT_TRUE(!seen.empty() && std::holds_alternative<Connecting>(seen[0]));
    });
}

// No relay is started, as each address has to be refused before a connection is made. A port of
// 70000, for one, is above the highest possible, 65535.
TEST_F(RelayTest, UnusableAddressFailsAndEndsTheStream) {
    run([&]() -> asio::awaitable<void> {
        // Each with the reason that `quintarrow config set relayURL` gives; the last would
        // otherwise go to 127.0.0.1 port 80.
        const std::array<std::string, 5> urls = {"https://relay.example/", "ws://",
                                                 "wss://relay.example:70000/",
                                                 "wss:", "ws://127.0.0.1.evil.example:9999/"};
        for (const auto& url : urls) {
            std::string reason;
            try {
                // The expected text is taken from the parser itself, so rewording a message does
                // not break the test. If an address were accepted, `reason` would stay empty and
                // the check below would fail.
                RelayAddress::parse(url);
            } catch (const RelayURLError& error) {
                reason = error.what();
            }
            auto client = makeClient(configurationFor(url, testRoom, "device"));
            auto events = client->events();
            auto failed = co_await waitFor<Failed>(*events);
            EXPECT_FALSE(reason.empty()) << url;
            EXPECT_EQ(failed.message, reason) << url;
            auto end = co_await nextEvent(*events);
            EXPECT_FALSE(end) << url;
        }
    });
}

TEST_F(RelayTest, CancelledReaderAndSendReturnPromptly) {
    RelayServer relay({.token = token});
    run([&]() -> asio::awaitable<void> {
        auto reader = makeClient(configurationFor(relay.url(), testRoom, "reader"));
        auto readerEvents = reader->events();
        co_await waitFor<Connected>(*readerEvents);
        // Nothing is due in this quiet room, so the timer should win. Index 1 shows that, and
        // getting here at all shows that the cancelled read returned.
        auto raced = co_await (readerEvents->next() || sleepFor(20ms));
        EXPECT_EQ(raced.index(), 1u);
        // A cancelled read ends the stream for good, so reading again gives the end, although the
        // client has not been disconnected yet.
        auto end = co_await nextEvent(*readerEvents);
        EXPECT_FALSE(end);
        reader->disconnect();

        auto sender = makeClient(configurationFor(relay.url(), testRoom, "sender"));
        auto senderEvents = sender->events();
        co_await waitFor<Connected>(*senderEvents);
        // Large enough that the send should still be under way when the 1 ms timer fires.
        auto big = envelopeOfSize(std::size_t{32} * 1024 * 1024);
        try {
            co_await (sender->send(big) || sleepFor(1ms));
        } catch (const boost::system::system_error&) {
            // A cancelled send may say so; what matters is that it came back.
        }
        sender->disconnect();
        // Destroyed right after the cancelled operations, while the coroutine still holds both
        // event streams: a stream may outlive its client.
        sender.reset();
        reader.reset();
    });
}

// Covers the two unusual orders of use: a client that sends and disconnects without events()
// having been called, and one whose stream is open but not read.
TEST_F(RelayTest, SendBeforeConnectingAndDisconnectWithoutReaderAreSafe) {
    RelayServer relay({.token = token});
    run([&]() -> asio::awaitable<void> {
        auto idle = makeClient(configurationFor(relay.url(), testRoom, "idle"));
        try {
            co_await idle->send(envelopeOfSize(16));
            ADD_FAILURE() << "send succeeded without a connection";
        } catch (const RelayError& error) {
            EXPECT_STREQ(error.what(), "The relay is not connected.");
        }
        idle->disconnect();
        // Repeated on purpose: disconnecting must be harmless both without a connection and a
        // second time, and so must destroying the client afterwards.
        idle->disconnect();
        idle.reset();

        // Connected and never read: disconnecting drops what waits in the stream.
        auto unread = makeClient(configurationFor(relay.url(), testRoom, "unread"));
        auto events = unread->events();
        // Time to connect, so that events are waiting unread when the client disconnects. The read
        // that follows must give the end and none of them.
        co_await sleepFor(100ms);
        unread->disconnect();
        auto end = co_await nextEvent(*events);
        EXPECT_FALSE(end);
        unread.reset();
    });
}

TEST_F(RelayTest, DisconnectingWhileMoreEnvelopesArriveEndsCleanly) {
    // A kept backlog still arriving when the client disconnects after its first envelope: the
    // close drains the message being read, which the reader must not then take as still open.
    RelayServer relay({.token = token});
    run([&]() -> asio::awaitable<void> {
        auto sender = makeClient(configurationFor(relay.url(), testRoom, "sender"));
        auto senderEvents = sender->events();
        co_await waitFor<Connected>(*senderEvents);
        for (int i = 0; i < 40; ++i) {
            // Sizes run from 3000 to 3000 + 97 * 39 = 6783 bytes, all different, so that the
            // disconnect below can fall at varied points within a message.
            co_await sender->send(envelopeOfSize(3000 + 97 * std::size_t(i)));
            co_await waitFor<Acknowledged>(*senderEvents);
        }
        // Where the disconnect falls in the backlog depends on timing, so it is tried many times
        // against the same 40 kept envelopes.
        for (int round = 0; round < 30; ++round) {
            auto late = makeClient(configurationFor(relay.url(), testRoom, "late"));
            auto events = late->events();
            // Returns at the first of the kept envelopes, with up to 39 more still to come when
            // disconnect() is called.
            co_await waitFor<Received>(*events);
            late->disconnect();
            // The stream ends, whatever was still on its way.
            for (;;) {
                auto event = co_await nextEvent(*events);
                if (!event) break;
                // Other events may still appear before the end; what must not happen is that the
                // client's own disconnect is reported as a failure.
                EXPECT_FALSE(std::holds_alternative<Failed>(*event)) << describe(*event);
            }
        }
        sender->disconnect();
    });
}

}  // namespace
}  // namespace quintarrow
