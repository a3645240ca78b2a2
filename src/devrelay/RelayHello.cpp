#include "devrelay/RelayHello.h"

#include <boost/json.hpp>

namespace quintarrow {

namespace json = boost::json;

std::optional<std::pair<std::string, RelayDevice>> readRelayHello(std::string_view text) {
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    const auto& object = value.get_object();
    const auto* type = object.if_contains("type");
    const auto* room = object.if_contains("room");
    const auto* device = object.if_contains("device");
    if (type == nullptr || !type->is_string() || type->get_string() != "hello") {
        return std::nullopt;
    }
    if (room == nullptr || !room->is_string() || room->get_string().empty()) {
        return std::nullopt;
    }
    if (device == nullptr || !device->is_object()) return std::nullopt;
    const auto* id = device->get_object().if_contains("id");
    const auto* name = device->get_object().if_contains("name");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) return std::nullopt;
    RelayDevice result{std::string(id->get_string()), {}};
    if (name != nullptr && name->is_string()) result.name = std::string(name->get_string());
    return std::pair{std::string(room->get_string()), std::move(result)};
}

}  // namespace quintarrow
