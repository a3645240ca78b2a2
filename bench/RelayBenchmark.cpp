// Sends a 32 MiB envelope to the in-process relay over ws and waits for its ack,
// a few times, printing milliseconds and MiB/s for each round.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <variant>

#include "client/RelayClient.h"
#include "relayserver/RelayServer.h"

namespace {

namespace asio = boost::asio;
using namespace quintarrow;

constexpr std::size_t envelopeBytes = std::size_t{32} * 1024 * 1024;
constexpr int rounds = 5;

// Skips events of other kinds until a Wanted one comes. A Failed event or the end of the stream
// throws, so a lost connection ends the benchmark instead of leaving it waiting.
template <class Wanted>
asio::awaitable<Wanted> waitFor(RelayEventStream& stream) {
    for (;;) {
        auto event = co_await stream.next();
        if (!event) throw std::runtime_error("the relay connection ended");
        if (auto* failed = std::get_if<relay_event::Failed>(&*event)) {
            throw std::runtime_error(failed->message);
        }
        if (auto* wanted = std::get_if<Wanted>(&*event)) co_return *wanted;
    }
}

asio::awaitable<void> measure(RelayClient& client) {
    auto events = client.events();
    co_await waitFor<relay_event::Connected>(*events);
    for (int round = 1; round <= rounds; ++round) {
        EncryptedEnvelope envelope;
        // A fresh id each round lets the check below tell this round's ack from an earlier one.
        envelope.id = boost::uuids::to_string(boost::uuids::random_generator()());
        // Id and sender are set before the ciphertext is sized, because binary() is measured with
        // them in the header.
        envelope.sender = "benchmark";
        // The header plus the ciphertext make the 32 MiB message.
        envelope.ciphertext.assign(envelopeBytes - envelope.binary().size(), 0x5a);
        // The clock starts once the envelope is filled, so building it is not counted.
        auto start = std::chrono::steady_clock::now();
        co_await client.send(envelope);
        auto ack = co_await waitFor<relay_event::Acknowledged>(*events);
        auto elapsed =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (ack.id != envelope.id) throw std::runtime_error("the ack quoted another envelope");
        std::printf("round %d: 32 MiB envelope acknowledged in %.1f ms (%.1f MiB/s)\n", round,
                    elapsed, 32.0 / (elapsed / 1000.0));
    }
    client.disconnect();
}

}  // namespace

int main() {
    RelayServer relay({.token = "benchmark-token"});
    // The client works on these two threads while measure runs on the main thread through io.
    asio::thread_pool pool(2);
    RelayClient client(pool.get_executor(), {relay.url(), "benchmark-token", std::string(64, 'b'),
                                             "benchmark-device", "Benchmark", 500, 30000});
    asio::io_context io;
    // The future carries any exception out of the coroutine. io.run() returns once measure has
    // finished, so done.get() does not block and only rethrows.
    auto done = asio::co_spawn(io, measure(client), asio::use_future);
    io.run();
    try {
        done.get();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay benchmark: %s\n", error.what());
        return 1;
    }
    return 0;
}
