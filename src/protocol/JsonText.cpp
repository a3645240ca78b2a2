/*
 * Builds the JSON string in one pass, alternating between copying a run that needs no escape and
 * handling the one character that ended it.
 */
#include "protocol/JsonText.h"

#include "protocol/QuintarrowProtocolError.h"
#include "protocol/Utf8.h"

namespace quintarrow::json_text {

// Writes straight to the end of `out`, so after a throw the opening quotation mark and everything
// before the invalid sequence remain there.
void appendString(std::string& out, std::string_view value, std::string_view field) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Room for the text and its two quotation marks; escapes make it longer, and the string then
    // grows as usual.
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
            // A multi-byte sequence is checked and copied whole, so the next run starts after it
            // and never inside it.
            const std::size_t length = utf8SequenceLength(value, i);
            if (length == 0) {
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
