/*
 * Pins down the JSON form of a clipboard payload and the count of its content bytes. One payload
 * with every field set is compared with its exact text and then read back, while handwritten JSON
 * covers what the writer never produces: other key orders, unknown keys and broken input. The
 * refusal tests check the kind of error as well as the throw, since a newer version must be told
 * apart from malformed data. The byte counts are tested on payloads built directly, without going
 * through JSON.
 */
#include <gtest/gtest.h>

#include "core/ClipboardPayload.h"
#include "core/QuintarrowCrypto.h"
#include "core/QuintarrowProtocolError.h"

namespace quintarrow {
namespace {

// Sets every field, in the order in which they are written. The text mixes a quote, a backslash, a
// newline, a control character and a non-ASCII letter, which need different treatment in JSON. The
// file's content is base64 for three bytes, matching its size of 3.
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
    EXPECT_EQ(payloadJson(ClipboardPayload{1, "x"}), R"({"version":1,"text":"x"})");
    EXPECT_EQ(payloadJson(ClipboardPayload{}), R"({"version":1})");
}

TEST(PayloadJson, ReadsBackWhatItWrites) {
    const ClipboardPayload payload = fullPayload();
    EXPECT_EQ(parsePayloadJson(payloadJson(payload)), payload);
}

TEST(PayloadJson, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
    // The result holds one file: the entry of kind "folder" is skipped without an error, as is the
    // key "future", and a null html counts as absent.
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
    // In order: not an object, no version, a version of the wrong type, a text of the wrong type,
    // a bookmark without its url, a file without its size, and a byte that is not UTF-8. Only the
    // last case, well formed but of version 2, gets the other kind.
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
            parsePayloadJson(c.json);
            // Does not end the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const QuintarrowProtocolError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json;
        }
    }
}

TEST(PayloadJson, RefusesToWriteInvalidUtf8) {
    // A byte that UTF-8 never uses, a sequence cut short, a surrogate (U+D800), an overlong NUL,
    // and a code point just past the last one (U+110000).
    for (const char* text : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_THROW(payloadJson(ClipboardPayload{1, text}), QuintarrowProtocolError) << text;
    }
    // Valid sequences of four and three bytes must still pass, so the check cannot simply refuse
    // long ones.
    EXPECT_NO_THROW(payloadJson(ClipboardPayload{1, "\xf0\x9f\x98\x80 \xe2\x80\xa6"}));
}

TEST(ContentBytes, CountsEveryKindOfContent) {
    struct Case {
        const char* name;
        ClipboardPayload payload;
        std::int64_t expected;
    };
    // Every part counts, even where parts repeat each other: the link is 12 bytes of text, 3 of
    // title and 12 of url, 27 in all. Six base64 characters carry 36 bits, hence 4 whole bytes of
    // image. The files have empty contents, which shows that their stated sizes are what is added.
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
    // Plus and slash belong to the standard base64 alphabet; images use the URL-safe one, with -
    // and _ as in the case counted above.
    const ClipboardPayload badImage{1,     std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    "a+b/"};
    const ClipboardPayload negative{1,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::vector{PortableClipboardEntry::file("a", "", -1)}};
    // Each size is valid alone; only the sum passes the largest 64-bit value, so the addition
    // itself has to be checked.
    const ClipboardPayload overflow{1,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::vector{PortableClipboardEntry::file("a", "", INT64_MAX),
                                                PortableClipboardEntry::file("b", "", 1)}};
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
