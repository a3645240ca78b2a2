/*
 * Feeds paths and raw UTF-8 bytes to portableName and compares the file names it gives back. A
 * table covers the single rules: last folder part, replaced characters, composed accents,
 * trimming, reserved device names and the limit of 200 bytes. A second test checks what must hold
 * for long or hostile-looking input whatever rule applies.
 */
#include <gtest/gtest.h>

#include "platform/PortableName.h"

namespace quintarrow {
namespace {

// The byte length is piece.size() * count, which is how the cases land exactly on or just past 200
// bytes. A count of zero gives an empty string.
std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(PortableName, FollowsEveryRule) {
    // Two bytes each, so 100 of these fill the 200-byte limit and the 101st is dropped.
    const std::string e = "\xc3\xa9";             // U+00E9, 2 bytes
    // Four bytes each, so 50 fit and the 51st is dropped.
    const std::string grin = "\xf0\x9f\x98\x80";  // U+1F600, 4 bytes
    const std::string lineSeparator =
        "\xe2\x80\xa8";  // U+2028, which "." does not match by default
    // Literals such as "a\x7f" "b" are split because a hex escape would take the b as another
    // digit. The prefix counts towards the limit: "con." and 196 letters are 200 bytes, the
    // underscore makes 201, so one letter goes. Trimming is not repeated after the cut, hence the
    // kept space at byte 200. The check for device names is repeated: when the oversized character
    // after "con" is dropped, "con" is left and becomes "_con".
    const Case cases[] = {
        {"empty", "", "shared-file"},
        {"only slashes", "///", "shared-file"},
        {"folder parts", "photos/2024/summer.jpg", "summer.jpg"},
        {"trailing slash", "photos/2024/", "2024"},
        {"ordinary name", "report final.pdf", "report final.pdf"},
        {"less-than", "a<b", "a_b"},
        {"greater-than", "a>b", "a_b"},
        {"colon", "a:b", "a_b"},
        {"quotation mark", "a\"b", "a_b"},
        {"vertical line", "a|b", "a_b"},
        {"question mark", "a?b", "a_b"},
        {"asterisk", "a*b", "a_b"},
        {"reverse solidus does not split", "left\\right", "left_right"},
        {"tab", "a\tb", "a_b"},
        {"line feed", "a\nb", "a_b"},
        {"delete U+007F",
         "a\x7f"
         "b",
         "a_b"},
        {"next line U+0085",
         "a\xc2\x85"
         "b",
         "a_b"},
        {"soft hyphen U+00AD",
         "a\xc2\xad"
         "b",
         "a_b"},
        {"zero-width space U+200B",
         "a\xe2\x80\x8b"
         "b",
         "a_b"},
        {"byte-order mark U+FEFF",
         "a\xef\xbb\xbf"
         "b",
         "a_b"},
        {"CR LF is two scalars", "a\r\nb", "a__b"},
        {"combining accent composes", "cafe\xcc\x81.txt", "caf" + e + ".txt"},
        {"trimming", "  .hidden.  ", "hidden"},
        {"inner dots and spaces stay", "a . b", "a . b"},
        {"no-break space stays", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
        {"only dots and spaces", " . .. ", "shared-file"},
        {"reserved upper case", "CON", "_CON"},
        {"reserved with extension", "con.txt", "_con.txt"},
        {"reserved mixed case", "LpT9.tar.gz", "_LpT9.tar.gz"},
        {"reserved after trimming", "nul.", "_nul"},
        {"reserved after folder part", "dir/aux.c", "_aux.c"},
        {"com0 not reserved", "com0", "com0"},
        {"com10.txt not reserved", "com10.txt", "com10.txt"},
        {"lpt10 not reserved", "lpt10", "lpt10"},
        {"console.txt not reserved", "console.txt", "console.txt"},
        {"conx not reserved", "conx", "conx"},
        {"201 ASCII letters", repeat("a", 201), repeat("a", 200)},
        {"100 two-byte letters kept", repeat(e, 100), repeat(e, 100)},
        {"101 two-byte letters cut", repeat(e, 101), repeat(e, 100)},
        {"51 four-byte emoji cut", repeat(grin, 51), repeat(grin, 50)},
        {"prefix pushes over the limit", "con." + repeat("a", 196), "_con." + repeat("a", 195)},
        {"reserved with a line separator after the dot", "con.a" + lineSeparator + "b",
         "_con.a" + lineSeparator + "b"},
        {"line separator past the cut", "con." + repeat("a", 196) + lineSeparator + "b",
         "_con." + repeat("a", 195)},
        {"cut after a space keeps it", repeat("a", 199) + " b", repeat("a", 199) + " "},
        {"cut leaving a device name prefixes it",
         "con" + std::string("e") + repeat("\xcc\x81", 100),  // one 201-byte character
         "_con"},
        {"cut stops at the first character too long", repeat("a", 198) + grin + "b",
         repeat("a", 198)},
        {"grapheme cluster is never split",
         repeat("a", 197) +
             "e\xcc\xa3\xcc\x81",  // e + dot below + acute: no single precomposed form
         repeat("a", 197)},
    };
    // In the last row the e with its dot below takes three bytes and would fill 197 to exactly
    // 200, but the acute belongs to the same character, so the whole of it goes. Likewise a "b"
    // after an emoji that does not fit is not pulled forward.
    for (const Case& c : cases) {
        EXPECT_EQ(portableName(c.input), c.expected) << c.name;
    }
}

TEST(PortableName, ResultIsNeverEmptyNeverTooLongAndNeverStartsWithDotOrSpace) {
    const std::string flag = "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8";  // one 8-byte character
    // The joiner becomes one underscore, so a piece shrinks from 11 bytes to 9 and twenty of them,
    // 180 bytes, stay under the limit.
    const std::string family =
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9";  // joined by U+200D, which is replaced
    for (const std::string& input :
         {repeat(flag, 30), repeat(family, 20), std::string(" .") + repeat("x", 300),
          std::string(1000, '/'), std::string("a/") + repeat("\x01", 10)}) {
        const std::string name = portableName(input);
        EXPECT_FALSE(name.empty());
        EXPECT_LE(name.size(), 200u);
        EXPECT_NE(name.front(), '.');
        EXPECT_NE(name.front(), ' ');
    }
    // Thirty flags are 240 bytes; 25 whole ones are exactly 200.
    EXPECT_EQ(portableName(repeat(flag, 30)), repeat(flag, 25));
}

}  // namespace
}  // namespace quintarrow
