/*
 * Turns what the relay sends into events for the client. Text messages are parsed as JSON and told
 * apart by their "type"; binary ones are handed to `EncryptedEnvelope`, whose exceptions are
 * caught here. Unreadable input thus comes back as an ordinary `Notice` value, and the caller
 * needs no error path of its own for it.
 */
#include "core/RelayMessages.h"

#include <boost/json.hpp>
#include <exception>

namespace quintarrow {
namespace {

namespace json = boost::json;

std::optional<RelayDevice> deviceFrom(const json::value* value) {
    // Accepts null so that the result of `if_contains` can be passed straight in. The "id" is
    // required, while a missing or non-text "name" just leaves the name empty.
    if (value == nullptr || !value->is_object()) return std::nullopt;
    const auto& object = value->get_object();
    const auto* id = object.if_contains("id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    RelayDevice device{std::string(id->get_string()), {}};
    if (const auto* name = object.if_contains("name"); name != nullptr && name->is_string()) {
        device.name = std::string(name->get_string());
    }
    return device;
}

constexpr const char* unreadableMessageText = "The relay sent a message that could not be read.";

}  // namespace

RelayTextMessage readRelayTextMessage(std::string_view text) {
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    if (ec || !value.is_object()) return {relay_event::Notice{unreadableMessageText}};
    const auto& object = value.get_object();
    const auto* typeValue = object.if_contains("type");
    if (typeValue == nullptr || !typeValue->is_string()) {
        return {relay_event::Notice{unreadableMessageText}};
    }
    std::string_view type = typeValue->get_string();
    if (type == "welcome") {
        relay_event::Connected connected;
        // Without a "peers" array the list stays empty, and the message still counts as a welcome.
        if (const auto* peers = object.if_contains("peers");
            peers != nullptr && peers->is_array()) {
            for (const auto& peer : peers->get_array()) {
                if (auto device = deviceFrom(&peer)) connected.peers.push_back(std::move(*device));
            }
        }
        return {std::move(connected), true};
    }
    if (type == "peer-joined" || type == "peer-left") {
        auto device = deviceFrom(object.if_contains("device"));
        // A welcome can skip one bad peer and keep the others, but here the device is all there is
        // to report, so a bad one makes the whole message unreadable.
        if (!device) return {relay_event::Notice{unreadableMessageText}};
        if (type == "peer-joined") return {relay_event::PeerJoined{std::move(*device)}};
        return {relay_event::PeerLeft{std::move(*device)}};
    }
    if (type == "ack") {
        const auto* id = object.if_contains("id");
        if (id == nullptr || !id->is_string()) return {relay_event::Notice{unreadableMessageText}};
        return {relay_event::Acknowledged{std::string(id->get_string())}};
    }
    if (type == "error") {
        const auto* message = object.if_contains("message");
        if (message == nullptr || !message->is_string()) {
            return {relay_event::Notice{unreadableMessageText}};
        }
        return {relay_event::Failed{std::string(message->get_string())}};
    }
    // A well-formed message of an unknown type gives no event at all, not a notice, so new message
    // types do not show up as errors.
    return {};
}

RelayEvent readRelayBinaryMessage(std::span<const std::uint8_t> message) {
    try {
        return relay_event::Received{EncryptedEnvelope::fromBinary(message)};
    } catch (const std::exception&) {
        return relay_event::Notice{unreadableEnvelopeText};
    }
}

RelayEvent readRelayBinaryMessage(std::span<const std::uint8_t> head,
                                  std::vector<std::uint8_t> rest) {
    try {
        // `head` is only viewed, while `rest` is owned here and moved on. A caller must move its
        // vector in too, or the copy this overload avoids is made at the call.
        return relay_event::Received{EncryptedEnvelope::fromParts(head, std::move(rest))};
    } catch (const std::exception&) {
        return relay_event::Notice{unreadableEnvelopeText};
    }
}

}  // namespace quintarrow
