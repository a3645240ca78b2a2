#include "core/JsonText.h"

#include "core/QuintarrowProtocolError.h"

namespace quintarrow::json_text {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    // These bounds apply to the second byte only. The raised lower bounds reject overlong forms,
    // so e0 80 80 fails because 80 is below a0; the lowered upper bound for f4 stops at U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        // Covers stray continuation bytes (80 to bf), c0 and c1, which could only begin overlong
        // forms, and f5 upwards, which lies beyond Unicode.
        return 0;
    }
    // Has to come before the reads below: a sequence cut off by the end of the text would
    // otherwise be read past its end.
    if (i + length > s.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return length;
}

}  // namespace

void appendString(std::string& out, std::string_view value, std::string_view field) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + value.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < value.size()) {
        // Plain ASCII runs are copied in one go: base64url contents are megabytes of them.
        std::size_t run = i;
        while (run < value.size()) {
            const auto c = static_cast<unsigned char>(value[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        out.append(value.data() + i, run - i);
        i = run;
        if (i == value.size()) break;
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(value, i);
            if (length == 0) {
                // `out` already holds the opening quote and the text before the bad byte, so a
                // caller that catches this must discard it.
                throw QuintarrowProtocolError::malformed(
                    "The clipboard item's " + std::string(field) + " is not valid UTF-8.");
            }
            out.append(value.data() + i, length);
            i += length;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace quintarrow::json_text
