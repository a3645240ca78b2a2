/*
 * Writes and reads the JSON text messages between relay and device, and turns binary messages into
 * events. The writers build an object and serialise it. The readers check the type of a field
 * before using it: `readRelayHello` answers a bad greeting with nothing, while the device-side
 * readers answer bad input with a notice. Nothing is shared between calls.
 */
#include "protocol/RelayMessages.h"

#include <boost/json.hpp>
#include <exception>

namespace quintarrow {
namespace {

namespace json = boost::json;

json::object deviceObject(const RelayDevice& device) {
    json::object object;
    object["id"] = device.id;
    object["name"] = device.name;
    return object;
}

// Accepts null, so the result of `if_contains` can be passed straight in. Only a string "id" is
// required; a missing or mistyped name leaves the name empty.
std::optional<RelayDevice> deviceFrom(const json::value* value) {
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

}  // namespace

std::string helloMessage(const RelayHello& hello) {
    json::object message;
    message["type"] = "hello";
    message["room"] = hello.room;
    message["device"] = deviceObject(hello.device);
    // The optional keys are written only when they differ from the plain case, so an ordinary
    // greeting has just type, room and device.
    if (!hello.receives) message["receive"] = false;
    if (hello.resumeAfter) message["after"] = *hello.resumeAfter;
    return json::serialize(message);
}

// Upper case is refused, not folded: `deriveKeys` writes lowercase, and two spellings of one room
// would otherwise be two different texts.
bool isRoomIdentifier(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<RelayHello> readRelayHello(std::string_view text) {
    boost::system::error_code ec;
    // With an error code, text that is not JSON comes back through `ec` instead of as an
    // exception.
    auto value = json::parse(text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    // The pointers below lead into `value` and are null for absent keys; what is kept is copied
    // into strings before `value` goes.
    const auto& object = value.get_object();
    const auto* type = object.if_contains("type");
    const auto* room = object.if_contains("room");
    const auto* device = object.if_contains("device");
    const auto* receive = object.if_contains("receive");
    const auto* after = object.if_contains("after");
    if (type == nullptr || !type->is_string() || type->get_string() != "hello") {
        return std::nullopt;
    }
    if (room == nullptr || !room->is_string() || !isRoomIdentifier(room->get_string())) {
        return std::nullopt;
    }
    if (device == nullptr || !device->is_object()) return std::nullopt;
    const auto* id = device->get_object().if_contains("id");
    const auto* name = device->get_object().if_contains("name");
    // Stricter than `deviceFrom`: a device that introduces itself needs an id that is not empty.
    if (id == nullptr || !id->is_string() || id->get_string().empty()) return std::nullopt;
    RelayHello hello{std::string(room->get_string()), {std::string(id->get_string()), {}}};
    if (name != nullptr && name->is_string()) hello.device.name = std::string(name->get_string());
    // A relay that did not know the key would deliver everything, which is what any value but
    // false means here too.
    if (receive != nullptr && receive->is_bool()) hello.receives = receive->get_bool();
    // Anything else is not a position this relay gave: the device gets the whole room, as from a
    // relay that does not know the key.
    if (after != nullptr && after->is_string() &&
        after->get_string().size() <= relayPositionLimit) {
        hello.resumeAfter = std::string(after->get_string());
    }
    return hello;
}

// With no peers the key is still written, as an empty array.
std::string welcomeMessage(const std::vector<RelayDevice>& peers) {
    json::array array;
    for (const auto& peer : peers) array.push_back(deviceObject(peer));
    json::object message;
    message["type"] = "welcome";
    message["peers"] = std::move(array);
    return json::serialize(message);
}

// The type is written as given; `readRelayTextMessage` understands "peer-joined" and "peer-left"
// here.
std::string presenceMessage(std::string_view type, const RelayDevice& device) {
    json::object message;
    message["type"] = type;
    message["device"] = deviceObject(device);
    return json::serialize(message);
}

std::string ackMessage(std::string_view envelopeID) {
    json::object message;
    message["type"] = "ack";
    message["id"] = envelopeID;
    return json::serialize(message);
}

// A position longer than `relayPositionLimit` is written all the same, but the reader would call
// the message unreadable.
std::string positionMessage(std::string_view position) {
    json::object message;
    message["type"] = "position";
    message["position"] = position;
    return json::serialize(message);
}

std::string errorMessage(std::string_view text) {
    json::object message;
    message["type"] = "error";
    message["message"] = text;
    return json::serialize(message);
}

// Sorts a message by its "type". A known type whose required field is missing or mistyped gives
// the unreadable notice.
RelayTextMessage readRelayTextMessage(std::string_view text) {
    // Its `unreadableEnvelope` flag stays false, as a bad text message does not stand for a lost
    // item.
    const relay_event::Notice unreadable{relay_text::unreadableMessage};
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    if (ec || !value.is_object()) return {unreadable};
    const auto& object = value.get_object();
    const auto* typeValue = object.if_contains("type");
    if (typeValue == nullptr || !typeValue->is_string()) return {unreadable};
    std::string_view type = typeValue->get_string();
    if (type == "welcome") {
        relay_event::Connected connected;
        if (const auto* peers = object.if_contains("peers");
            peers != nullptr && peers->is_array()) {
            for (const auto& peer : peers->get_array()) {
                // A peer without a usable id is skipped; the rest of the welcome still counts.
                if (auto device = deviceFrom(&peer)) connected.peers.push_back(std::move(*device));
            }
        }
        // Even a welcome without a list of peers means connected. No other type sets this second
        // member.
        return {std::move(connected), true};
    }
    if (type == "peer-joined" || type == "peer-left") {
        auto device = deviceFrom(object.if_contains("device"));
        if (!device) return {unreadable};
        if (type == "peer-joined") return {relay_event::PeerJoined{std::move(*device)}};
        return {relay_event::PeerLeft{std::move(*device)}};
    }
    if (type == "ack") {
        const auto* id = object.if_contains("id");
        if (id == nullptr || !id->is_string()) return {unreadable};
        return {relay_event::Acknowledged{std::string(id->get_string())}};
    }
    if (type == "error") {
        const auto* message = object.if_contains("message");
        if (message == nullptr || !message->is_string()) return {unreadable};
        return {relay_event::Failed{std::string(message->get_string())}};
    }
    if (type == "position") {
        const auto* position = object.if_contains("position");
        if (position == nullptr || !position->is_string() ||
            position->get_string().size() > relayPositionLimit) {
            return {unreadable};
        }
        // Carries a position and sets no event, unlike the branches above.
        return {.position = std::string(position->get_string())};
    }
    // An unknown type gives a default result rather than the unreadable notice, so a relay may
    // send new types without them showing as errors.
    return {};
}

// Any standard exception while reading becomes a notice, so a damaged envelope does not end the
// caller's receive path. The flag marks it as an item that arrived but cannot be read.
RelayEvent readRelayBinaryMessage(std::span<const std::uint8_t> message) {
    try {
        return relay_event::Received{EncryptedEnvelope::fromBinary(message)};
    } catch (const std::exception&) {
        return relay_event::Notice{relay_text::unreadableEnvelope, true};
    }
}

// The same for an envelope that arrives in two pieces. `rest` is taken by value and moved on, so a
// caller that moves it in avoids copying a large item here.
RelayEvent readRelayBinaryMessage(std::span<const std::uint8_t> head,
                                  std::vector<std::uint8_t> rest) {
    try {
        return relay_event::Received{EncryptedEnvelope::fromParts(head, std::move(rest))};
    } catch (const std::exception&) {
        return relay_event::Notice{relay_text::unreadableEnvelope, true};
    }
}

}  // namespace quintarrow
