/*
 * Checks how Redis replies and message texts become typed values. The first two tests feed raw
 * protocol bytes to a hiredis reader that builds RedisValue trees through redisValueFunctions(),
 * then move each tree out with takeRedisValue. The later ones skip the reader: they build trees by
 * hand, or pass plain strings, to the functions that read stream ids, stream entries, entry
 * notices and presence. Malformed input there is left out or gives an empty optional, and the
 * tables fix where that line runs.
 */
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relayserver/redis/RedisReplies.h"

namespace quintarrow {
namespace {

using Kind = RedisValue::Kind;

// The braces give kind, number, text and elements in that order, as do the rows of the tables
// below.
RedisValue text(std::string value) { return {Kind::string, 0, std::move(value), {}}; }
RedisValue array(std::vector<RedisValue> elements) { return {Kind::array, 0, {}, elements}; }

TEST(RedisReplies, ValuesAreBuiltWhileRepliesAreRead) {
    using namespace std::string_literals;
    // A default RedisValue has to equal what a nil reply is read as, both at the top level ("*-1")
    // and inside an array ("$-1").
    const RedisValue nil{};
    // The last text is itself a NUL, a CR and an LF, so it comes through whole only if the
    // announced length of 3 decides where it ends, not the first line break.
    const RedisValue entries =
        array({array({text("5-1"), array({text("d"), text(std::string("\0\r\n", 3))})}), nil});
    const struct {
        std::string bytes;
        int headerType;
        RedisValue value;
    } cases[] = {
        {"*2\r\n*2\r\n$3\r\n5-1\r\n*2\r\n$1\r\nd\r\n$3\r\n\0\r\n\r\n$-1\r\n"s, REDIS_REPLY_ARRAY,
         entries},
        {"*-1\r\n", REDIS_REPLY_NIL, nil},
        {"*0\r\n", REDIS_REPLY_ARRAY, array({})},
        {":-7\r\n", REDIS_REPLY_INTEGER, {Kind::integer, -7, {}, {}}},
        {"+OK\r\n", REDIS_REPLY_STATUS, {Kind::status, 0, "OK", {}}},
        {"-NOSCRIPT gone\r\n", REDIS_REPLY_ERROR, {Kind::error, 0, "NOSCRIPT gone", {}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.bytes);
        redisReader* reader = redisReaderCreateWithFunctions(redisValueFunctions());
        // Fed in two parts, as replies arrive.
        const auto half = row.bytes.size() / 2;
        redisReaderFeed(reader, row.bytes.data(), half);
        redisReaderFeed(reader, row.bytes.data() + half, row.bytes.size() - half);
        void* reply = nullptr;
        // hiredis also returns REDIS_OK when a reply is still incomplete and then leaves the
        // pointer null, so both checks are needed before the reply is used.
        ASSERT_EQ(redisReaderGetReply(reader, &reply), REDIS_OK);
        ASSERT_NE(reply, nullptr);
        // What hiredis itself reads of a reply nobody waited for.
        const auto& header = *static_cast<const redisReply*>(reply);
        EXPECT_EQ(header.type, row.headerType);
        if (header.type == REDIS_REPLY_ERROR) {
            EXPECT_EQ(std::string(header.str, header.len), row.value.text);
        }
        EXPECT_EQ(takeRedisValue(reply), row.value);
        // takeRedisValue hands out the value but leaves the reply object to the caller. It was
        // made by the reader's function table, so that table's freeObject has to release it, and
        // before the reader itself goes.
        reader->fn->freeObject(reply);
        redisReaderFree(reader);
    }
}

// Large replies are read into the texts of earlier ones given back: each holds its own bytes
// only, whether it is shorter or longer than the one before.
TEST(RedisReplies, LargeRepliesReadIntoTextsGivenBackHoldOnlyTheirOwnBytes) {
    redisReader* reader = redisReaderCreateWithFunctions(redisValueFunctions());
    // The sizes go down, up and down again: 260 KiB after 300, then 400, then 300. A fresh letter
    // for each makes bytes left from an earlier text show up in the comparison.
    for (const auto& [size, fill] : std::vector<std::pair<std::size_t, char>>{
             {300 * 1024, 'a'}, {260 * 1024, 'b'}, {400 * 1024, 'c'}, {300 * 1024, 'd'}}) {
        SCOPED_TRACE(size);
        const std::string expected(size, fill);
        const std::string bytes = "$" + std::to_string(size) + "\r\n" + expected + "\r\n";
        redisReaderFeed(reader, bytes.data(), bytes.size());
        void* reply = nullptr;
        ASSERT_EQ(redisReaderGetReply(reader, &reply), REDIS_OK);
        ASSERT_NE(reply, nullptr);
        RedisValue value = takeRedisValue(reply);
        reader->fn->freeObject(reply);
        EXPECT_EQ(value, text(expected));
        // Giving the text back comes last, since the move takes it out of the value that was just
        // compared.
        reuseRedisText(std::move(value.text));
    }
    redisReaderFree(reader);
}

// Any number of 19 digits fits in 64 unsigned bits, whose largest value is 18446744073709551615,
// so counting digits rules out overflow. The price is that 10000000000000000000 is refused for its
// 20 digits although it would fit.
TEST(RedisReplies, StreamIdsAreTwoNumbersOfAtMost19Digits) {
    const std::pair<std::string, std::optional<RedisStreamID>> cases[] = {
        {"1700000000000-0", RedisStreamID{1700000000000, 0}},
        {"9999999999999999999-9999999999999999999",
         RedisStreamID{9999999999999999999u, 9999999999999999999u}},
        {"10000000000000000000-0", std::nullopt},
        {"-1", std::nullopt},
        {"1-", std::nullopt},
        {"1-+2", std::nullopt},
        {"1-2-3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(readStreamID(id), expected) << id;
}

TEST(RedisReplies, StreamEntriesLeaveOutWhatIsMalformed) {
    // Seven entries go in and four come out. "not-an-id" has no readable id, 7-0 has no field list
    // and 8-0 is not an array, so these vanish. Entries 6-0 and 10-0 have a good id but unusable
    // fields, and stay in the result without an envelope.
    const auto answer = array({
        array({text("5-1"), array({text("d"), text("QTE1"), text("s"), text("desk"), text("x"),
                                   text("1700000600000")})}),
        array({text("6-0"), array({text("x"), text("soon"), text("d")})}),
        array({text("not-an-id"), array({})}),
        array({text("7-0")}),
        text("8-0"),
        array({text("9-0"), array({text("p"), text("quintarrow:room:r:pieces:a/1"), text("c"),
                                   text("3"), text("n"), text("2097153"), text("s"), text("desk"),
                                   text("x"), text("1700000600000")})}),
        array({text("10-0"),
               array({text("p"), text("k"), text("c"), text("3"), text("n"), text("-1")})}),
    });
    const auto entries = readStreamEntries(answer);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].id, (RedisStreamID{5, 1}));
    ASSERT_TRUE(entries[0].bytes);
    EXPECT_EQ(*entries[0].bytes, "QTE1");
    EXPECT_EQ(entries[0].sender, "desk");
    EXPECT_EQ(entries[0].expires, 1700000600000);
    EXPECT_EQ(entries[1].id, (RedisStreamID{6, 0}));
    EXPECT_FALSE(entries[1].bytes) << "a field without its value is left out";
    EXPECT_EQ(entries[1].expires, 0) << "an unreadable expiry";
    EXPECT_FALSE(entries[2].bytes) << "pieces are read later";
    ASSERT_TRUE(entries[2].pieces);
    EXPECT_EQ(entries[2].pieces->key, "quintarrow:room:r:pieces:a/1");
    EXPECT_EQ(entries[2].pieces->count, 3u);
    EXPECT_EQ(entries[2].pieces->size, 2097153u);
    EXPECT_FALSE(entries[3].bytes || entries[3].pieces) << "an unreadable size: no envelope";
}

// A notice is "e", the entry's id, the id before it, the expiry and the length of the sender, then
// the sender itself. After that comes nothing, "d" with the envelope's bytes, or "p" with piece
// count, total size and key. The id before must be smaller than the entry's own, so 5-1 after 5-1
// or after 6-0 is refused.
TEST(RedisReplies, EntryNoticesNameTheEntryBeforeAndMayCarryTheEnvelopeOrItsPieces) {
    struct Case {
        std::string message;
        std::optional<RedisEntryNotice> expected;
    };
    // Holds a NUL, a space and the letter d, so the envelope must be taken as everything after its
    // marker, without looking for separators in it.
    const std::string binary("\0 d\xff", 4);
    // The length lets a sender contain spaces: in "9 two words" the nine characters use up the
    // message, so no envelope follows. In "0 d" the sender is empty and the marker has nothing
    // behind it, which is an empty envelope, not a missing one. A length of 5 before "desk" runs
    // past the end and is refused.
    const Case cases[] = {
        {"e5-1 5-0 1700000600000 4 deskdQTE1",
         RedisEntryNotice{{5, 1}, {5, 0}, 1700000600000, "desk", "QTE1"}},
        {"e5-1 0-0 7 9 two words", RedisEntryNotice{{5, 1}, {0, 0}, 7, "two words", std::nullopt}},
        {"e5-1 0-0 7 4 deskd" + binary, RedisEntryNotice{{5, 1}, {0, 0}, 7, "desk", binary}},
        {"e5-1 0-0 7 0 d", RedisEntryNotice{{5, 1}, {0, 0}, 7, "", ""}},
        {"e5-1 0-0 7 4 deskp3 2097153 k:pieces:r/1",
         RedisEntryNotice{{5, 1},
                          {0, 0},
                          7,
                          "desk",
                          std::nullopt,
                          RedisEnvelopePieces{"k:pieces:r/1", 3, 2097153}}},
        {"e5-1 0-0 7 4 deskp0 1 k", std::nullopt},
        {"e5-1 0-0 7 4 deskp" + std::to_string(maxEnvelopePieces + 1) + " 1 k", std::nullopt},
        {"e5-1 0-0 7 4 deskp3 " + std::to_string(relayMessageLimit + 1) + " k", std::nullopt},
        {"e5-1 0-0 7 4 deskp3 2097153 ", std::nullopt},
        {"e5-1 0-0 7 4 deskp3 2097153", std::nullopt},
        {"e5-1 0-0 7 4 deskp3x 2097153 k", std::nullopt},
        {"e", std::nullopt},
        {"e5-1 0-0 7 4 deskxQTE1", std::nullopt},
        {"e5-1 0-0 7 5 desk", std::nullopt},
        {"e5-1 0-0 7 -1 desk", std::nullopt},
        {"e5-1 5-1 7 4 desk", std::nullopt},
        {"e5-1 6-0 7 4 desk", std::nullopt},
        {"e5-1 0-0 soon 4 desk", std::nullopt},
        {"e5 0-0 7 4 desk", std::nullopt},
        {"j5-1 0-0 7 4 desk", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.message);
        const auto notice = readEntryNotice(row.message);
        ASSERT_EQ(notice.has_value(), row.expected.has_value());
        if (!notice) continue;
        EXPECT_EQ(notice->id, row.expected->id);
        EXPECT_EQ(notice->previous, row.expected->previous);
        EXPECT_EQ(notice->expires, row.expected->expires);
        EXPECT_EQ(notice->sender, row.expected->sender);
        EXPECT_EQ(notice->bytes, row.expected->bytes);
        EXPECT_EQ(notice->pieces, row.expected->pieces);
    }
}

TEST(RedisReplies, PresenceIsAFieldAndADeviceOrNothing) {
    const RelayDevice desk{"desk", "Desk"};
    const std::string json = relayDeviceJson(desk);
    struct Case {
        std::string message;
        // Three outcomes: true for joined, false for left, empty when the message must be refused.
        std::optional<bool> joined;
    };
    // The first letter tells joining from leaving, the field runs up to the space, and the rest is
    // the device as JSON. An empty field, no JSON at all, or JSON with a name alone is refused.
    const Case cases[] = {
        {"jr/1 " + json, true},          {"lr/1 " + json, false},
        {"xr/1 " + json, std::nullopt},  {"j " + json, std::nullopt},
        {"jr/1", std::nullopt},          {"jr/1 {\"name\":\"Desk\"}", std::nullopt},
        {"jr/1 not json", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.message);
        const auto presence = readPresence(row.message);
        ASSERT_EQ(presence.has_value(), row.joined.has_value());
        if (!presence) continue;
        EXPECT_EQ(presence->joined, *row.joined);
        EXPECT_EQ(presence->field, "r/1");
        EXPECT_EQ(presence->device, desk);
    }
    // Fields and devices alternate in one flat array. "{}" is not a device and r/3 has no value
    // after it, so r/1 alone is left; neither fault spoils the good pair.
    const auto devices =
        readPresentDevices(array({text("r/1"), text(json), text("r/2"), text("{}"), text("r/3")}));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].first, "r/1");
    EXPECT_EQ(devices[0].second, desk);
}

}  // namespace
}  // namespace quintarrow
