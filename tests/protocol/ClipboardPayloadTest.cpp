/*
 * Covers the JSON form of a clipboard payload and the counting of its content bytes. Writing must
 * give an exact text with fields in a fixed order, and reading must restore an equal payload,
 * whether the text comes whole, in pieces or from a buffer released on the way. Refusals are
 * checked by kind and by message, since the reader promises which fault it names first. The last
 * tests check how contentBytes adds up each kind of content and when it refuses.
 */
#include <gtest/gtest.h>

#include "protocol/ClipboardPayload.h"
#include "protocol/QuintarrowCrypto.h"
#include "protocol/QuintarrowProtocolError.h"

namespace quintarrow {
namespace {

// Sets every field, so a field forgotten by the writer or the reader breaks the comparison. The
// text needs each sort of escaping: quote, backslash, line feed and another control character,
// next to an é that is written as it is.
ClipboardPayload fullPayload() {
    return ClipboardPayload{1,
                            "t\"\\\n\x01é",
                            "<b>h</b>",
                            "{\\rtf1}",
                            ClipboardBookmark{"example.com", "https://example.com/"},
                            "iVBO",
                            std::vector{PortableClipboardEntry::file("a.txt", "YWJj", 3)},
                            ClipboardTransfer{R"({"id":"x","parts":[1,2]})"}};
}

TEST(PayloadJson, WritesFieldsInOrderWithoutAbsentOnes) {
    EXPECT_EQ(payloadJson(fullPayload()),
              R"({"version":1,"text":"t\"\\\n\u0001é","html":"<b>h</b>","rtf":"{\\rtf1}",)"
              R"("bookmark":{"title":"example.com","url":"https://example.com/"},"png":"iVBO",)"
              R"("files":[{"kind":"file","name":"a.txt","content":"YWJj","size":3}],)"
              R"("transfer":{"id":"x","parts":[1,2]}})");
    // Absent fields are left out altogether, not written as null.
    EXPECT_EQ(payloadJson(ClipboardPayload{1, "x"}), R"({"version":1,"text":"x"})");
    EXPECT_EQ(payloadJson(ClipboardPayload{}), R"({"version":1})");
}

TEST(PayloadJson, ReadsBackWhatItWrites) {
    const ClipboardPayload payload = fullPayload();
    EXPECT_EQ(parsePayloadJson(payloadJson(payload)), payload);
}

TEST(PayloadJson, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
    // The folder entry is skipped without an error, the unknown "future" is passed over with all
    // it contains, and a null "html" counts as absent.
    const ClipboardPayload payload = parsePayloadJson(
        R"({"files":[{"size":2,"content":"YWI","name":"n","kind":"file"},{"kind":"folder"}],)"
        R"("future":{"a":1},"text":"hi","version":1,"html":null})");
    EXPECT_EQ(payload,
              (ClipboardPayload{1, "hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::vector{PortableClipboardEntry::file("n", "YWI", 2)}}));
}

TEST(PayloadJson, RefusesWhatIsNotAPayload) {
    struct Case {
        const char* json;
        QuintarrowProtocolError::Kind kind;
    };
    // A later version has a kind of its own, so a caller can tell it from damaged data. A wrong
    // type, a missing member such as "size" and invalid UTF-8 are all malformed.
    const Case cases[] = {
        {"[]", QuintarrowProtocolError::Kind::malformed},
        {"{\"text\":\"x\"}", QuintarrowProtocolError::Kind::malformed},
        {"{\"version\":\"1\"}", QuintarrowProtocolError::Kind::malformed},
        {"{\"version\":1,\"text\":5}", QuintarrowProtocolError::Kind::malformed},
        {"{\"version\":1,\"bookmark\":{\"title\":\"t\"}}",
         QuintarrowProtocolError::Kind::malformed},
        {"{\"version\":1,\"files\":[{\"kind\":\"file\",\"name\":\"n\",\"content\":\"\"}]}",
         QuintarrowProtocolError::Kind::malformed},
        {"{\"version\":1,\"text\":\"\xff\"}", QuintarrowProtocolError::Kind::malformed},
        {"{\"version\":2,\"text\":\"x\"}", QuintarrowProtocolError::Kind::unsupportedVersion},
    };
    for (const Case& c : cases) {
        try {
            // The result is not needed: reaching the next line means that the text was accepted.
            parsePayloadJson(c.json);
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const QuintarrowProtocolError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json;
        }
    }
}

/// The reader's refusals name what is wrong, the first in the payload's field order, and only
/// once the whole text is known to be JSON; of a key given twice, the last counts.
TEST(PayloadJson, RefusalsNameTheFirstFaultOfAWholeJsonText) {
    // The first text has a wrong "text" but is cut short, so only the JSON fault is named. 1.0 is
    // no whole number because of how it is written, and 18446744073709551615 does not fit a signed
    // 64-bit integer. In the row with a bad "png" before a bad "text", "text" is named, as it
    // comes first in the payload's order and not in the input's.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"version":1,"text":5)", "it is not a JSON object"},
        {R"({"version":1} {})", "it is not a JSON object"},
        {R"("version")", "it is not a JSON object"},
        {R"({"version":1.0})", "it has no whole-number \"version\""},
        {R"({"version":18446744073709551615})", "it has no whole-number \"version\""},
        {R"({"version":1,"png":5,"text":[]})", "\"text\" is not a text"},
        {R"({"version":1,"text":"a","text":{}})", "\"text\" is not a text"},
        {R"({"version":1,"bookmark":{"url":"u","title":null}})",
         "the bookmark has no text \"title\""},
        {R"({"version":1,"files":{}})", "\"files\" is not a list"},
        {R"({"version":1,"files":[{"kind":"folder"},7]})", "a file entry is not an object"},
        {R"({"version":1,"files":[{"kind":"file","size":-0.5}]})",
         "a file entry has no whole-number \"size\""},
        {R"({"version":1,"files":[{"kind":"file","size":1,"name":{"x":"y"}}]})",
         "a file entry has no text \"content\""},
        {R"({"version":1,"files":[{"kind":"file","size":1,"content":"YQ"}]})",
         "a file entry has no text \"name\""},
        {R"({"version":1,"transfer":[],"files":[]})", "\"transfer\" is not an object"},
    };
    // Inside a file entry the order of checks is "size", "content", "name": an entry with a bad
    // name and no content is refused for the content. A folder entry is skipped, but the entries
    // after it are still checked.
    for (const auto& [json, what] : cases) {
        try {
            parsePayloadJson(json);
            ADD_FAILURE() << "accepted " << json;
        } catch (const QuintarrowProtocolError& error) {
            EXPECT_EQ(error.message(),
                      "The clipboard item is malformed: " + std::string(what) + ".")
                << json;
        }
    }
    // The 5 and the incomplete file entry would each be refused, but a later value for the same
    // key replaces them, so they do not count.
    EXPECT_EQ(parsePayloadJson(R"({"version":1,"text":5,"text":"b","files":[{}],"files":null})"),
              (ClipboardPayload{1, "b"}));
    EXPECT_EQ(
        parsePayloadJson(R"({"version":1,"transfer":{"a":[1,{"b":2}],"a":null,"c":"\u00e9"}})")
            .transfer,
        ClipboardTransfer{R"({"a":null,"c":"é"})"});
}

/// A long content with escapes, read whole, in small pieces, and from a buffer whose pages are
/// handed back while it is read, comes out the same.
TEST(PayloadJson, ReadsLongStringsTheSameInPiecesAndWhenReleasing) {
    std::string content;
    // Grows to at least 1.5 MiB. The running number makes the parts differ, so a piece that is
    // lost, repeated or swapped shows up.
    for (int i = 0; content.size() < 1536 * 1024; ++i)
        content += "abcdefghij-_" + std::to_string(i);
    // The sizes given do not agree with the contents, and the reader does not mind. The small
    // second file has escapes, which shows that reading goes on properly after the long string.
    const ClipboardPayload payload{1,
                                   "line\nbreak \"quoted\" \xe2\x80\xa6",
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   std::nullopt,
                                   std::vector{PortableClipboardEntry::file("big", content, 1),
                                               PortableClipboardEntry::file("b\\2", "x\ny", 2)}};
    const std::string json = payloadJson(payload);
    EXPECT_EQ(parsePayloadJson(json), payload);
    // With seven bytes a piece even the key "version", nine bytes with its quotes, is split, so
    // the reader must carry its state across pieces. The larger sizes place the borders elsewhere.
    for (const std::size_t piece : {7, 4096, 100000}) {
        EXPECT_EQ(detail::parsePayloadJsonInPieces(json, piece), payload) << piece;
    }
    // A copy of its own, because the reader may give its pages back; it is not read again after
    // the call.
    std::vector<std::uint8_t> buffer(json.begin(), json.end());
    EXPECT_EQ(parsePayloadJsonReleasing(buffer), payload);
}

TEST(PayloadJson, RefusesToWriteInvalidUtf8) {
    // In order: a byte that UTF-8 never uses, a two-byte character cut short, the surrogate
    // U+D800, an overlong zero, and U+110000, one past the last code point.
    for (const char* text : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_THROW(payloadJson(ClipboardPayload{1, text}), QuintarrowProtocolError) << text;
    }
    // Valid characters of four and three bytes must still pass.
    EXPECT_NO_THROW(payloadJson(ClipboardPayload{1, "\xf0\x9f\x98\x80 \xe2\x80\xa6"}));
}

TEST(ContentBytes, CountsEveryKindOfContent) {
    struct Case {
        const char* name;
        ClipboardPayload payload;
        std::int64_t expected;
    };
    // Lengths are counted in bytes and added up. The link gives 12 for the text, 3 for the title
    // and 12 for the URL, 27 in all. An image counts decoded, so the six characters "-_-_-w" are 4
    // bytes. A file counts by its stated size even when its content is empty: 10 + 33554432 =
    // 33554442.
    const Case cases[] = {
        {"empty", ClipboardPayload{}, 0},
        {"text in UTF-8 bytes", ClipboardPayload{1, "h\xc3\xa9"}, 3},
        {"html and its text", ClipboardPayload{1, "ab", "<p>ab</p>"}, 11},
        {"rtf", ClipboardPayload{1, std::nullopt, std::nullopt, "{\\rtf1}"}, 7},
        {"link",
         ClipboardPayload{1, "https://a.b/", std::nullopt, std::nullopt,
                          ClipboardBookmark{"a.b", "https://a.b/"}},
         27},
        {"image by decoded length",
         ClipboardPayload{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "-_-_-w"}, 4},
        {"files by size",
         ClipboardPayload{1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          std::vector{PortableClipboardEntry::file("a", "", 10),
                                      PortableClipboardEntry::file("b", "", 33554432)}},
         33554442},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuintarrowCrypto::contentBytes(c.payload), c.expected) << c.name;
    }
}

TEST(ContentBytes, RefusesBadImagesNegativeSizesAndOverflow) {
    // Plus and slash belong to the ordinary Base64 alphabet, not to the URL-safe one, so no
    // decoded length exists.
    const ClipboardPayload badImage{1,     std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    "a+b/"};
    // A negative size would lower the total if it were simply added.
    const ClipboardPayload negative{1,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::vector{PortableClipboardEntry::file("a", "", -1)}};
    // Each size is acceptable alone; only the sum passes INT64_MAX, so the addition itself has to
    // be checked.
    const ClipboardPayload overflow{1,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::vector{PortableClipboardEntry::file("a", "", INT64_MAX),
                                                PortableClipboardEntry::file("b", "", 1)}};
    // Goes through pointers, so the payloads are not copied into the list.
    for (const ClipboardPayload* payload : {&badImage, &negative, &overflow}) {
        try {
            QuintarrowCrypto::contentBytes(*payload);
            ADD_FAILURE() << "accepted";
        } catch (const QuintarrowProtocolError& error) {
            EXPECT_EQ(error.kind(), QuintarrowProtocolError::Kind::malformed);
        }
    }
}

}  // namespace
}  // namespace quintarrow
