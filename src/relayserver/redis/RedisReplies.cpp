#include "relayserver/redis/RedisReplies.h"

#include <hiredis/hiredis.h>

#include <boost/json.hpp>
#include <charconv>

namespace quintarrow {

namespace json = boost::json;

RedisValue copyRedisReply(const redisReply& reply) {
    RedisValue value;
    switch (reply.type) {
        case REDIS_REPLY_STRING:
            value.kind = RedisValue::Kind::string;
            value.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_STATUS:
            value.kind = RedisValue::Kind::status;
            value.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_ERROR:
            value.kind = RedisValue::Kind::error;
            value.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_INTEGER:
            value.kind = RedisValue::Kind::integer;
            value.integer = reply.integer;
            break;
        case REDIS_REPLY_ARRAY:
            value.kind = RedisValue::Kind::array;
            value.elements.reserve(reply.elements);
            for (std::size_t i = 0; i < reply.elements; ++i) {
                value.elements.push_back(copyRedisReply(*reply.element[i]));
            }
            break;
        default:
            break;
    }
    return value;
}

std::optional<std::pair<std::string, std::string>> readPublishedMessage(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 3) return std::nullopt;
    const auto* kind = reply.element[0];
    const auto* channel = reply.element[1];
    const auto* text = reply.element[2];
    if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message" ||
        channel->type != REDIS_REPLY_STRING || text->type != REDIS_REPLY_STRING) {
        return std::nullopt;
    }
    return std::pair{std::string(channel->str, channel->len), std::string(text->str, text->len)};
}

std::optional<RedisStreamID> readStreamID(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return {};
    std::uint64_t parts[2] = {0, 0};
    std::string_view pieces[2] = {text.substr(0, dash), text.substr(dash + 1)};
    for (int i = 0; i < 2; ++i) {
        if (pieces[i].size() > 19) return {};
        for (char c : pieces[i]) {
            if (c < '0' || c > '9') return {};
            parts[i] = parts[i] * 10 + std::uint64_t(c - '0');
        }
    }
    return RedisStreamID{parts[0], parts[1]};
}

namespace {

/// The whole of `text` as a decimal number, or nothing.
template <class Number>
std::optional<Number> readNumber(const std::string& text) {
    Number number{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace

std::vector<RedisStreamEntry> readStreamEntries(const RedisValue& answer) {
    std::vector<RedisStreamEntry> entries;
    for (const auto& item : answer.elements) {
        if (item.kind != RedisValue::Kind::array || item.elements.size() != 2) continue;
        auto id = readStreamID(item.elements[0].text);
        if (!id) continue;
        RedisStreamEntry entry{*id, nullptr, std::nullopt, {}, 0};
        RedisEnvelopePieces pieces;
        std::optional<std::size_t> count;
        std::optional<std::size_t> size;
        const auto& fields = item.elements[1].elements;
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            const auto& name = fields[i].text;
            const auto& value = fields[i + 1].text;
            if (name == "d") entry.bytes = std::make_shared<const MessageBytes>(value);
            if (name == "s") entry.sender = value;
            if (name == "x") entry.expires = readNumber<std::int64_t>(value).value_or(0);
            if (name == "p") pieces.key = value;
            if (name == "c") count = readNumber<std::size_t>(value);
            if (name == "n") size = readNumber<std::size_t>(value);
        }
        // No more pieces than the largest envelope needs, so that an entry cannot make a reader
        // wait for or hold more than that.
        if (!entry.bytes && !pieces.key.empty() && count && size && *count >= 1 &&
            *count <= maxEnvelopePieces && *size <= relayMessageLimit) {
            pieces.count = *count;
            pieces.size = *size;
            entry.pieces = std::move(pieces);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string relayDeviceJson(const RelayDevice& device) {
    json::object object;
    object["id"] = device.id;
    object["name"] = device.name;
    return json::serialize(object);
}

std::optional<RelayDevice> readRelayDevice(std::string_view text) {
    boost::system::error_code ec;
    auto value = json::parse(text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    const auto* id = value.get_object().if_contains("id");
    const auto* name = value.get_object().if_contains("name");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    RelayDevice device{std::string(id->get_string()), {}};
    if (name != nullptr && name->is_string()) device.name = std::string(name->get_string());
    return device;
}

std::optional<RoomPresence> readPresence(std::string_view message) {
    auto space = message.find(' ');
    if (space == std::string_view::npos || space < 2) return std::nullopt;
    if (message[0] != 'j' && message[0] != 'l') return std::nullopt;
    auto device = readRelayDevice(message.substr(space + 1));
    if (!device) return std::nullopt;
    return RoomPresence{message[0] == 'j', std::string(message.substr(1, space - 1)),
                        std::move(*device)};
}

std::vector<std::pair<std::string, RelayDevice>> readPresentDevices(const RedisValue& answer) {
    std::vector<std::pair<std::string, RelayDevice>> devices;
    const auto& others = answer.elements;
    for (std::size_t i = 0; i + 1 < others.size(); i += 2) {
        auto device = readRelayDevice(others[i + 1].text);
        if (device) devices.emplace_back(others[i].text, std::move(*device));
    }
    return devices;
}

}  // namespace quintarrow
