// What a hostile Redis can answer: the bytes go through hiredis's own reply reader, and every
// reply tree it builds goes through the relay's readers of replies. The copy is the tree, and so
// is the value built while the same bytes are read; stream entries, devices, presence messages
// and entry notices read from it are within what their texts say, and a device read back is the
// device written.
#include <hiredis/hiredis.h>

#include <charconv>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "relayserver/MessageBytes.h"
#include "relayserver/redis/RedisReplies.h"

using namespace quintarrow;

namespace {

// hiredis reserves an array's element pointers before its elements come; an array longer
// than the input could fill can never be completed, so it is refused before that reservation
// rather than reported as a huge allocation.
std::size_t g_inputSize = 0;
// Hiredis's own function table, set on the first input before any bounded reader exists;
// `createBoundedArray` passes accepted arrays on to it.
redisReplyObjectFunctions* g_hiredisFunctions = nullptr;

// A null result makes hiredis's reader fail, which ends the reading loop. For the 4 bytes
// "*9\r\n", 9 is more than 4 and is refused. Testing for a positive count first keeps a negative
// one from becoming huge in the cast.
void* createBoundedArray(const redisReadTask* task, int elements) {
    if (elements > 0 && static_cast<std::size_t>(elements) > g_inputSize) return nullptr;
    return g_hiredisFunctions->createArray(task, elements);
}

// The bound is the same as for hiredis's trees, so that both readers stop at the same array and
// stay in step.
void* createBoundedValueArray(const redisReadTask* task, int elements) {
    if (elements > 0 && static_cast<std::size_t>(elements) > g_inputSize) return nullptr;
    return redisValueFunctions()->createArray(task, elements);
}

/// A reader over `data` with the given reply functions.
redisReader* readerOf(redisReplyObjectFunctions* functions, const std::uint8_t* data,
                      std::size_t size) {
    // The reader keeps the pointer to `functions`, so the table must outlive it. The fed bytes are
    // copied into the reader's buffer, and the caller frees the reader.
    redisReader* reader = redisReaderCreateWithFunctions(functions);
    fuzz::require(reader != nullptr, "a reader can be made");
    redisReaderFeed(reader, reinterpret_cast<const char*>(data), size);
    return reader;
}

// Walks the tree and its copy side by side. Recursion goes as deep as the reply is nested, which
// hiredis's reader limits.
void requireCopied(const RedisValue& value, const redisReply& reply) {
    using Kind = RedisValue::Kind;
    switch (reply.type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            fuzz::require(value.kind == (reply.type == REDIS_REPLY_STRING   ? Kind::string
                                         : reply.type == REDIS_REPLY_STATUS ? Kind::status
                                                                            : Kind::error),
                          "the kind is copied");
            // The length comes from the reply and not from a terminating NUL, so a text with a NUL
            // in its middle is compared to its end.
            fuzz::require(value.text == std::string_view(reply.str, reply.len),
                          "the text is copied whole");
            break;
        case REDIS_REPLY_INTEGER:
            fuzz::require(value.kind == Kind::integer && value.integer == reply.integer,
                          "the integer is copied");
            break;
        case REDIS_REPLY_ARRAY:
            // The sizes must agree before the loop, which uses the reply's count to index the
            // copy's elements.
            fuzz::require(value.kind == Kind::array && value.elements.size() == reply.elements,
                          "every element is copied");
            for (std::size_t i = 0; i < reply.elements; ++i) {
                requireCopied(value.elements[i], *reply.element[i]);
            }
            break;
        default:
            // A type without a case of its own, such as a RESP3 map, is expected as nil too, and
            // its members are not compared.
            fuzz::require(value.kind == Kind::nil, "anything else is nil");
    }
}

// Compares devices, not their JSON, so the text a device was first read from may be spaced or
// ordered differently.
void requireReadBack(const RelayDevice& device) {
    fuzz::require(readRelayDevice(relayDeviceJson(device)) == device, "a device reads back");
}

// Every text of the tree as a stream id, a presence message and an entry notice.
void readTexts(const RedisValue& value) {
    if (auto id = readStreamID(value.text)) {
        const auto dash = value.text.find('-');
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        const char* text = value.text.data();
        // For "15-3" the dash is at 2: the first number must end there and the second at 4, so no
        // other characters may follow the digits. A number too large for 64 bits still moves the
        // pointer but leaves 0 in place, so the values are compared separately.
        fuzz::require(std::from_chars(text, text + dash, first).ptr == text + dash &&
                          std::from_chars(text + dash + 1, text + value.text.size(), second).ptr ==
                              text + value.text.size(),
                      "a stream id is two numbers");
        fuzz::require(*id == RedisStreamID{first, second}, "a stream id has their values");
    }
    if (auto presence = readPresence(value.text)) {
        fuzz::require(!presence->field.empty(), "a presence names its field");
        fuzz::require(presence->joined == (value.text[0] == 'j'), "joined or left as it says");
        // The first byte says joined or left, so the field starts at 1. For "jabc {...}" with the
        // field "abc", the 4 bytes from there must be "abc " with its space.
        fuzz::require(value.text.substr(1, presence->field.size() + 1) == presence->field + " ",
                      "the field is the text up to the first space");
        requireReadBack(presence->device);
    }
    if (auto notice = readEntryNotice(value.text)) {
        fuzz::require(notice->previous < notice->id, "the entry before comes before");
        fuzz::require(value.text.find(notice->sender) != std::string::npos,
                      "the sender is in the text");
        // Addresses are compared, not contents: the envelope must be a view into this very text,
        // starting after its first byte and ending at its last. A copy with equal bytes would
        // fail.
        fuzz::require(!notice->bytes || (notice->bytes->data() > value.text.data() &&
                                         notice->bytes->data() + notice->bytes->size() ==
                                             value.text.data() + value.text.size()),
                      "an envelope is the rest of the text");
        fuzz::require(!(notice->bytes && notice->pieces), "an envelope or its pieces, not both");
        if (notice->pieces) {
            fuzz::require(
                notice->pieces->count >= 1 && notice->pieces->count <= maxEnvelopePieces &&
                    notice->pieces->size <= relayMessageLimit && !notice->pieces->key.empty() &&
                    value.text.ends_with(notice->pieces->key),
                "pieces within the largest envelope, their key the rest of the text");
        }
    }
    for (const auto& element : value.elements) readTexts(element);
}

// Goes depth first, so the strings keep the order of the reply; statuses, errors and integers are
// left out. The pointers lead into `value`, which must outlive them unchanged.
void collectStrings(const RedisValue& value, std::vector<const std::string*>& strings) {
    if (value.kind == RedisValue::Kind::string) strings.push_back(&value.text);
    for (const auto& element : value.elements) collectStrings(element, strings);
}

// The strings of the reply as the pieces of an entry read back: a message filled with them is
// whole only as the entry says, and never holds more.
void requireFilledAsAnnounced(const RedisEnvelopePieces& announced, const RedisValue& value) {
    // Strings from the whole reply are used, ids and field names among them, so the message may be
    // offered too many or too long pieces. If 2 pieces of 10 bytes in all are announced and
    // strings of 6 and 5 come, it must not hold all 11.
    std::vector<const std::string*> strings;
    collectStrings(value, strings);
    auto bytes = MessageBytes::filling(announced.size, announced.count);
    for (const auto* piece : strings) bytes->fill(*piece);
    std::size_t held = 0;
    for (const auto& piece : bytes->pieces()) held += piece.size();
    fuzz::require(bytes->pieces().size() <= announced.count && held <= announced.size,
                  "a filled message holds no more than announced");
    fuzz::require(
        !bytes->whole() || (bytes->pieces().size() == announced.count && held == announced.size),
        "a whole message is exactly what was announced");
    // Both may be false, as when too few strings came and the message still waits for more.
    fuzz::require(!(bytes->whole() && bytes->failed()), "whole or failed, not both");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The probe is made only to get at hiredis's table, which is static and stays valid once the
    // probe is freed. A copy is changed because `createBoundedArray` still calls the original;
    // replacing the function there would make it call itself.
    static redisReplyObjectFunctions bounded = [] {
        redisReader* probe = redisReaderCreate();
        fuzz::require(probe != nullptr, "a reader can be made");
        g_hiredisFunctions = probe->fn;
        redisReaderFree(probe);
        redisReplyObjectFunctions functions = *g_hiredisFunctions;
        functions.createArray = createBoundedArray;
        return functions;
    }();
    static redisReplyObjectFunctions boundedValues = [] {
        redisReplyObjectFunctions functions = *redisValueFunctions();
        functions.createArray = createBoundedValueArray;
        return functions;
    }();
    // Both bounds read this while parsing, so it must be set for each input before the first reply
    // is asked for.
    g_inputSize = size;
    // The same bytes read into hiredis's trees and into values built as they are read.
    redisReader* reader = readerOf(&bounded, data, size);
    redisReader* valueReader = readerOf(&boundedValues, data, size);
    void* reply = nullptr;
    void* built = nullptr;
    // Each round takes one reply from either reader. REDIS_OK with a null reply means the bytes
    // ran out inside a reply: ":1\r\n$5\r\nab" gives one round and then stops. A protocol error
    // ends the loop as well.
    while (redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr) {
        const redisReply& tree = *static_cast<const redisReply*>(reply);
        const RedisValue value = copyRedisReply(tree);
        requireCopied(value, tree);
        fuzz::require(redisReaderGetReply(valueReader, &built) == REDIS_OK && built != nullptr,
                      "a value is built for every reply");
        fuzz::require(static_cast<const redisReply*>(built)->type == tree.type,
                      "a built value's header has the reply's type");
        fuzz::require(takeRedisValue(built) == value, "a built value is the reply's copy");
        // The header came from the value functions, so their own `freeObject` releases it, after
        // the value has been taken; `freeReplyObject` is for hiredis's trees.
        valueReader->fn->freeObject(built);
        if (auto message = readPublishedMessage(value)) {
            // The indexing relies on a found message meaning at least three elements.
            fuzz::require(value.elements[0].text == "message" &&
                              value.elements[1].text == message->first &&
                              value.elements[2].text == message->second,
                          "a message is its channel and its text");
        }
        const auto entries = readStreamEntries(value);
        fuzz::require(entries.size() <= value.elements.size(), "at most an entry per element");
        for (const auto& entry : entries) {
            fuzz::require(!entry.bytes || entry.bytes->size() <= size, "an envelope from input");
            fuzz::require(!entry.pieces || (!entry.bytes && entry.pieces->count >= 1 &&
                                            entry.pieces->count <= maxEnvelopePieces &&
                                            entry.pieces->size <= relayMessageLimit),
                          "pieces only within the largest envelope, and never beside bytes");
            // The limits above are checked first, because the announced size and count are what
            // the message to fill is made with.
            if (entry.pieces) requireFilledAsAnnounced(*entry.pieces, value);
        }
        const auto devices = readPresentDevices(value);
        // Fields and devices alternate, and the division drops an odd element at the end: 5
        // elements allow at most 2 devices.
        fuzz::require(devices.size() <= value.elements.size() / 2, "at most a device per pair");
        for (const auto& [field, device] : devices) requireReadBack(device);
        readTexts(value);
        freeReplyObject(reply);
        reply = nullptr;
    }
    // Freeing a reader also frees a reply left half built when the loop ended, through the
    // reader's function table, which therefore has to exist still.
    redisReaderFree(reader);
    redisReaderFree(valueReader);
    return 0;
}
