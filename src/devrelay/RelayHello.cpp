/*
 * Validates a client's hello and turns it into a `RelayHello`. Each required member is checked for
 * presence and kind before it is read, so malformed input yields nothing instead of an exception,
 * and members it does not know are ignored.
 */
#include "devrelay/RelayHello.h"

#include <boost/json.hpp>

namespace quintarrow {

namespace json = boost::json;

// Upper-case digits are refused, not converted, so one room cannot be written in two ways.
bool isRoomIdentifier(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<RelayHello> readRelayHello(std::string_view text) {
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    // Valid JSON that is not an object, such as `[]` or `42`, is refused here, before the member
    // lookups that need an object.
    if (ec || !value.is_object()) return std::nullopt;
    const auto& object = value.get_object();
    const auto* type = object.if_contains("type");
    const auto* room = object.if_contains("room");
    const auto* device = object.if_contains("device");
    const auto* receive = object.if_contains("receive");
    if (type == nullptr || !type->is_string() || type->get_string() != "hello") {
        return std::nullopt;
    }
    if (room == nullptr || !room->is_string() || !isRoomIdentifier(room->get_string())) {
        return std::nullopt;
    }
    if (device == nullptr || !device->is_object()) return std::nullopt;
    const auto* id = device->get_object().if_contains("id");
    const auto* name = device->get_object().if_contains("name");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) return std::nullopt;
    // Starts with an empty name and the default `receives`, which the optional members below may
    // replace.
    RelayHello hello{std::string(room->get_string()), {std::string(id->get_string()), {}}};
    if (name != nullptr && name->is_string()) hello.device.name = std::string(name->get_string());
    // A relay that did not know the key would deliver everything, which is what any value but
    // false means here too.
    if (receive != nullptr && receive->is_bool()) hello.receives = receive->get_bool();
    return hello;
}

}  // namespace quintarrow
