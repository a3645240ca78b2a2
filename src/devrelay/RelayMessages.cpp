/*
 * Builds the relay's text messages as JSON objects whose `type` member tells the receiver how to
 * read the rest. The public functions fill in an object and hand it to `textMessage`, the one
 * place where it is serialized.
 */
#include "devrelay/RelayMessages.h"

#include <boost/json.hpp>

namespace quintarrow {

namespace json = boost::json;

namespace {

// The result is immutable and shared, so one message can be queued for several receivers.
SharedBytes textMessage(const json::object& object) {
    return std::make_shared<const std::string>(json::serialize(object));
}

json::object deviceObject(const RelayDevice& device) {
    json::object object;
    object["id"] = device.id;
    object["name"] = device.name;
    return object;
}

}  // namespace

// With no peers the message still carries an empty `peers` array, so a reader need not handle a
// missing member.
SharedBytes welcomeMessage(const std::vector<RelayDevice>& peers) {
    json::array array;
    for (const auto& peer : peers) array.push_back(deviceObject(peer));
    json::object message;
    message["type"] = "welcome";
    message["peers"] = std::move(array);
    return textMessage(message);
}

SharedBytes presenceMessage(std::string_view type, const RelayDevice& device) {
    json::object message;
    message["type"] = type;
    message["device"] = deviceObject(device);
    return textMessage(message);
}

SharedBytes ackMessage(std::string_view envelopeID) {
    json::object message;
    message["type"] = "ack";
    message["id"] = envelopeID;
    return textMessage(message);
}

SharedBytes errorMessage(std::string_view text) {
    json::object message;
    message["type"] = "error";
    message["message"] = text;
    return textMessage(message);
}

}  // namespace quintarrow
