/*
 * Turns what Redis answers into values the relay can use, in two stages. While hiredis parses a
 * reply, it calls the table from `redisValueFunctions`, whose functions build one `ValueReply`
 * tree through `place`; `takeRedisValue` then moves the finished value out, and `copyRedisReply`
 * does the same job for a tree hiredis built itself. The readers further down take such values, or
 * the text in them, apart into messages, stream entries, notices and devices, and answer input
 * they cannot read with nothing or by leaving it out. The only state is a per-thread list of large
 * strings kept for reuse.
 */
#include "relayserver/redis/RedisReplies.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "protocol/MemoryAdvice.h"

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
                // Recurses once per nesting level; the reserve above keeps the copied elements
                // from being moved as the vector fills.
                value.elements.push_back(copyRedisReply(*reply.element[i]));
            }
            break;
        default:
            break;
    }
    return value;
}

namespace {

/// From this size on a reply is a piece of an envelope: mapped in one go, and its text reused.
constexpr std::size_t largeTextFrom = 256 * 1024;

/// Strings of large replies given back once read, for the next ones: their memory is mapped
/// already, where fresh memory takes a fault per page on its first write. Replies are read one
/// at a time, so a couple are enough.
thread_local std::vector<std::string> spareTexts;
constexpr std::size_t spareTextLimit = 2;

// The root of a reply. `header` stays the first member because a reply is handed around as a bare
// pointer and its start is read as a `redisReply`.
struct ValueReply {
    redisReply header{};
    RedisValue value;
};

/// Where the reply of `task` goes: a new reply, or its place in the array that holds it.
void* place(const redisReadTask* task, int type, RedisValue value) noexcept {
    // hiredis is C and these functions are noexcept, so an exception has to end here as a null
    // pointer.
    try {
        if (task->parent == nullptr) {
            auto reply = std::make_unique<ValueReply>();
            reply->header.type = type;
            reply->value = std::move(value);
            // Set only after the text has reached its final place: a short string keeps its
            // characters inside the object, so a pointer taken before the move would dangle.
            reply->header.str = reply->value.text.data();
            reply->header.len = reply->value.text.size();
            return reply.release();
        }
        const redisReadTask& parent = *task->parent;
        // A root task's `obj` is a `ValueReply`, a nested one's is a bare `RedisValue`; the
        // parent's own parent tells which. For the 5 in [[5]] the parent is the inner array, which
        // has a parent itself, so `obj` is a `RedisValue`.
        auto& array = parent.parent == nullptr ? static_cast<ValueReply*>(parent.obj)->value
                                               : *static_cast<RedisValue*>(parent.obj);
        // The array got its full size when it was created and never grows, so the address returned
        // here stays good while deeper elements are filled in. An index outside it throws and ends
        // as null.
        auto& slot = array.elements.at(static_cast<std::size_t>(task->idx));
        slot = std::move(value);
        return &slot;
    } catch (const std::exception&) {
        return nullptr;  // hiredis takes it for a lack of memory
    }
}

void* createValueString(const redisReadTask* task, char* text, std::size_t size) noexcept {
    try {
        RedisValue value;
        // Types other than error and status, whatever they are, become plain strings.
        value.kind = task->type == REDIS_REPLY_ERROR    ? RedisValue::Kind::error
                     : task->type == REDIS_REPLY_STATUS ? RedisValue::Kind::status
                                                        : RedisValue::Kind::string;
        if (size >= largeTextFrom) {
            // Only the last spare is looked at. When it is too small it stays in the list and
            // fresh memory is used.
            if (!spareTexts.empty() && spareTexts.back().capacity() >= size) {
                value.text = std::move(spareTexts.back());
                spareTexts.pop_back();
            } else {
                // A piece of an envelope landing in fresh memory: its pages are mapped in one go.
                value.text.reserve(size);
                prefaultPages(value.text.data(), size);
            }
        }
        // Copies out of the reader's buffer. For a large text the capacity is already there, so
        // this does not allocate again.
        value.text.assign(text, size);
        return place(task, task->type, std::move(value));
    } catch (const std::exception&) {
        return nullptr;
    }
}

void* createValueArray(const redisReadTask* task, int elements) noexcept {
    try {
        RedisValue value;
        value.kind = RedisValue::Kind::array;
        // All slots exist as nil from the start and `place` overwrites them one by one; a negative
        // count becomes an empty array.
        value.elements.resize(static_cast<std::size_t>(std::max(elements, 0)));
        return place(task, REDIS_REPLY_ARRAY, std::move(value));
    } catch (const std::exception&) {
        return nullptr;
    }
}

void* createValueInteger(const redisReadTask* task, long long integer) noexcept {
    return place(task, REDIS_REPLY_INTEGER, RedisValue{RedisValue::Kind::integer, integer, {}, {}});
}

// Also for a nil array, whose task is an array's.
void* createValueNil(const redisReadTask* task) noexcept {
    return place(task, REDIS_REPLY_NIL, RedisValue{});
}

// Only the root is an allocation of its own. Nested values live in its vectors and go with it.
void freeValueReply(void* reply) noexcept { delete static_cast<ValueReply*>(reply); }

}  // namespace

void reuseRedisText(std::string text) noexcept {
    // Judged by capacity, not length, since the memory is what gets reused. Smaller strings, and
    // any beyond the limit, are simply freed.
    if (text.capacity() < largeTextFrom || spareTexts.size() >= spareTextLimit) return;
    try {
        text.clear();
        spareTexts.push_back(std::move(text));
    } catch (const std::bad_alloc&) {
    }
}

redisReplyObjectFunctions* redisValueFunctions() {
    // Filled by position, so the order must match hiredis's struct. One table serves every reader
    // because it holds no state of its own.
    static redisReplyObjectFunctions functions = {
        createValueString, createValueArray, createValueInteger, createValueNil, freeValueReply};
    return &functions;
}

// Works once per reply: the text is moved out too, so `header.str` must not be relied on
// afterwards.
RedisValue takeRedisValue(void* reply) { return std::move(static_cast<ValueReply*>(reply)->value); }

std::optional<std::pair<std::string, std::string>> readPublishedMessage(RedisValue reply) {
    using Kind = RedisValue::Kind;
    // A pushed message is the array "message", channel, text. A subscribe confirmation also has
    // three elements, but its first says "subscribe" and its last is an integer.
    if (reply.kind != Kind::array || reply.elements.size() != 3) return std::nullopt;
    auto& kind = reply.elements[0];
    auto& channel = reply.elements[1];
    auto& text = reply.elements[2];
    if (kind.kind != Kind::string || kind.text != "message" || channel.kind != Kind::string ||
        text.kind != Kind::string) {
        return std::nullopt;
    }
    return std::pair{std::move(channel.text), std::move(text.text)};
}

std::optional<RedisStreamID> readStreamID(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == text.size()) return {};
    std::uint64_t parts[2] = {0, 0};
    std::string_view pieces[2] = {text.substr(0, dash), text.substr(dash + 1)};
    for (int i = 0; i < 2; ++i) {
        // The largest 19-digit number, 9999999999999999999, still fits in 64 unsigned bits, so the
        // sum below cannot overflow. In "1-2-3" the second piece is "2-3" and fails on its dash.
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
std::optional<Number> readNumber(std::string_view text) {
    Number number{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // `from_chars` stops at the first character it cannot use, so "12a" parses as 12 and is
    // refused by the end check. Empty text and numbers out of range come back as errors.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

/// No more pieces than the largest envelope needs, so that an entry cannot make a reader wait
/// for or hold more than that.
std::optional<RedisEnvelopePieces> envelopePieces(std::string key, std::optional<std::size_t> count,
                                                  std::optional<std::size_t> size) {
    // An entry without a `p` field arrives here with an empty key. The two optionals are tested
    // before they are dereferenced, so the order of these conditions matters.
    if (key.empty() || !count || !size || *count < 1 || *count > maxEnvelopePieces ||
        *size > relayMessageLimit) {
        return std::nullopt;
    }
    return RedisEnvelopePieces{std::move(key), *count, *size};
}

/// The text up to the next space, taken from `message` with the space; when there is no space
/// nothing is taken, and the word is empty.
std::string_view takeWord(std::string_view& message) {
    // From "12 30 key" this returns "12" and leaves "30 key". Callers need no check of their own
    // for a missing space, as an empty word is neither a number nor an id.
    const auto space = message.find(' ');
    if (space == std::string_view::npos) return {};
    const auto word = message.substr(0, space);
    message.remove_prefix(space + 1);
    return word;
}

}  // namespace

std::vector<RedisStreamEntry> readStreamEntries(const RedisValue& answer) {
    std::vector<RedisStreamEntry> entries;
    // An answer that is not an array has no elements and gives an empty list.
    for (const auto& item : answer.elements) {
        if (item.kind != RedisValue::Kind::array || item.elements.size() != 2) continue;
        auto id = readStreamID(item.elements[0].text);
        if (!id) continue;
        RedisStreamEntry entry{*id, nullptr, std::nullopt, {}, 0};
        RedisEnvelopePieces pieces;
        std::optional<std::size_t> count;
        std::optional<std::size_t> size;
        const auto& fields = item.elements[1].elements;
        // Fields come as name, value, name, value. Unknown names are passed over, an odd last
        // element is ignored, and a repeated name takes its last value.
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
        // An entry with neither bytes nor readable pieces is still returned: delivery moves a
        // device's cursor past it and sends nothing, so it is not read again.
        if (!entry.bytes) entry.pieces = envelopePieces(std::move(pieces.key), count, size);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<RedisEntryNotice> readEntryNotice(std::string_view message) {
    if (!message.starts_with('e')) return std::nullopt;
    message.remove_prefix(1);
    // Each `takeWord` shortens `message`, so these four statements must stay in this order.
    const auto id = readStreamID(takeWord(message));
    const auto previous = readStreamID(takeWord(message));
    const auto expires = readNumber<std::int64_t>(takeWord(message));
    const auto senderLength = readNumber<std::size_t>(takeWord(message));
    // "e5-1 5-0 900 3 abcdXYZ" gives id 5-1, previous 5-0, expiry 900 and length 3, with "abcdXYZ"
    // left: sender "abc", then `d` and the envelope "XYZ". The length is checked against what is
    // left because the sender has no separator after it.
    if (!id || !previous || !(*previous < *id) || !expires || !senderLength ||
        *senderLength > message.size()) {
        return std::nullopt;
    }
    RedisEntryNotice notice{*id,          *previous,
                            *expires,     std::string(message.substr(0, *senderLength)),
                            std::nullopt, std::nullopt};
    message.remove_prefix(*senderLength);
    if (message.starts_with('d')) {
        // Not copied, so the notice must not outlive the message it was read from.
        notice.bytes = message.substr(1);
    } else if (message.starts_with('p')) {
        message.remove_prefix(1);
        const auto count = readNumber<std::size_t>(takeWord(message));
        const auto size = readNumber<std::size_t>(takeWord(message));
        // Whatever follows the two numbers is the key, spaces included.
        notice.pieces = envelopePieces(std::string(message), count, size);
        // Unlike a stream entry, a notice with an unusable reference is refused whole; the store
        // then reads the stream instead.
        if (!notice.pieces) return std::nullopt;
    } else if (!message.empty()) {
        // A notice that ends after the sender passes with neither bytes nor pieces, which also
        // makes the store read the stream.
        return std::nullopt;
    }
    return notice;
}

std::string relayDeviceJson(const RelayDevice& device) {
    json::object object;
    object["id"] = device.id;
    object["name"] = device.name;
    return json::serialize(object);
}

std::optional<RelayDevice> readRelayDevice(std::string_view text) {
    boost::system::error_code ec;
    // With an error code given, malformed text is reported through `ec` instead of a thrown
    // exception.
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
    // The space must leave room for the letter and at least one character of field. In "jab/3 {…}"
    // it is at 5, so the field is the four characters "ab/3". Only the first space counts, as the
    // JSON after it may hold more.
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
    // Comparing `i + 1` with the size also covers an empty answer, where subtracting from the size
    // would wrap around.
    for (std::size_t i = 0; i + 1 < others.size(); i += 2) {
        auto device = readRelayDevice(others[i + 1].text);
        if (device) devices.emplace_back(others[i].text, std::move(*device));
    }
    return devices;
}

}  // namespace quintarrow
