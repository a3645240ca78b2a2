/*
 * Checks the unpadded URL-safe Base64 encoder and its strict decoder. Known vectors fix the
 * alphabet, random data is compared with a second encoder, and malformed texts must be refused by
 * both the decoder and the length function.
 */
#include <gtest/gtest.h>

#include <random>

#include "protocol/Base64Url.h"

namespace quintarrow {
namespace {

// Takes int so that values above 127 and character literals can share one list; the cast keeps the
// low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(Base64Url, EncodesKnownVectors) {
    struct Case {
        std::vector<std::uint8_t> input;
        std::string expected;
    };
    // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, hence "-_-_". A lone fb
    // gives 62 and 48, the last four bits being zero fill, hence "-w".
    const Case cases[] = {
        {{}, ""},
        {bytes({0xfb, 0xff, 0xbf}), "-_-_"},
        {bytes({0xfb}), "-w"},
        {bytes({'a', 'b', 'c'}), "YWJj"},
        {bytes({'a', 'b'}), "YWI"},
        {bytes({'f', 'o', 'o', 'b', 'a', 'r'}), "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64url(c.input), c.expected);
        const auto decoded = decodeBase64url(c.expected);
        ASSERT_TRUE(decoded.has_value()) << c.expected;
        EXPECT_EQ(*decoded, c.input);
    }
}

TEST(Base64Url, MatchesTheConstantTimeEncoderOnEveryLength) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 300; ++length) {
        std::vector<std::uint8_t> data(length);
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        const std::string text = base64url(data);
        ASSERT_EQ(text, detail::base64urlWithSodium(data)) << length;
        ASSERT_EQ(base64urlDecodedLength(text), length);
        ASSERT_EQ(decodeBase64url(text), data);
    }
}

// The wide encoder works in steps of 24 bytes and leaves the rest to the narrow one: every
// start and end within a step must join up.
TEST(Base64Url, LongInputsFromAnyStartMatchTheConstantTimeEncoder) {
    std::mt19937 random(11);
    // The furthest read ends at 31 + 4119 = 4150, within these 4160 bytes.
    std::vector<std::uint8_t> data(4096 + 64);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    for (std::size_t start = 0; start < 32; ++start) {
        // Modulo 24 these lengths leave 16 to 21 and 15, so the narrow encoder gets tails of
        // different sizes.
        for (std::size_t length : {4096, 4097, 4098, 4099, 4100, 4101, 4119}) {
            const std::span bytes(data.data() + start, length);
            ASSERT_EQ(base64url(bytes), detail::base64urlWithSodium(bytes))
                << start << " " << length;
        }
    }
}

TEST(Base64Url, RefusesTextThatIsNotCanonicalBase64Url) {
    // One or five characters leave six bits over, too few for a byte. "-x" and "YWK" have non-zero
    // spare bits; the canonical forms are "-w" and "YWI".
    for (const char* text : {"A", "AAAAA", "YW=j", "YW+j", "YW/j", "YW j", "-x", "YWK"}) {
        EXPECT_FALSE(base64urlDecodedLength(text).has_value()) << text;
        EXPECT_FALSE(decodeBase64url(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace quintarrow
