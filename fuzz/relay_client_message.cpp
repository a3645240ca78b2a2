// What the relay client makes of the relay's messages: any text or binary message becomes at
// most one event, never an exception, and an event carries only what the message held; a
// message read in two parts (magic, length and header; the rest) gives what it gives whole.
#include "FuzzSupport.h"
#include "protocol/RelayMessages.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const RelayTextMessage text = readRelayTextMessage(fuzz::text(data, size));
    fuzz::require(!text.welcome ||
                      (text.event && std::holds_alternative<relay_event::Connected>(*text.event)),
                  "a welcome yields connected");
    if (text.event) {
        const bool expected = std::holds_alternative<relay_event::Connected>(*text.event) ||
                              std::holds_alternative<relay_event::PeerJoined>(*text.event) ||
                              std::holds_alternative<relay_event::PeerLeft>(*text.event) ||
                              std::holds_alternative<relay_event::Acknowledged>(*text.event) ||
                              std::holds_alternative<relay_event::Failed>(*text.event) ||
                              std::holds_alternative<relay_event::Notice>(*text.event);
        fuzz::require(expected, "a text message yields only the events it may");
        const auto* notice = std::get_if<relay_event::Notice>(&*text.event);
        fuzz::require(notice == nullptr || !notice->unreadableEnvelope,
                      "a text message is never an unreadable envelope");
    }

    const RelayEvent binary = readRelayBinaryMessage({data, size});
    const auto* notice = std::get_if<relay_event::Notice>(&binary);
    fuzz::require(std::holds_alternative<relay_event::Received>(binary) ||
                      (notice != nullptr && notice->unreadableEnvelope),
                  "a binary message is an envelope or a notice of an unreadable one");

    // Read in two parts, as the client reads a message that starts like an envelope.
    const std::span<const std::uint8_t> message(data, size);
    if (const auto head = EncryptedEnvelope::headSize(message); head && *head <= size) {
        const RelayEvent split = readRelayBinaryMessage(
            message.first(*head), std::vector<std::uint8_t>(data + *head, data + size));
        fuzz::require(split == binary, "reading in two parts gives the same");
    }
    return 0;
}
