/*
 * Rewrites text bound for a terminal so that control characters do not reach it raw: one function
 * decodes arbitrary bytes and substitutes, the other turns controls in JSON into escapes.
 */
#include "platform/TerminalText.h"

#include "protocol/Utf8.h"

namespace quintarrow {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

}  // namespace

std::string neutralisedForTerminal(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            safe += replacementCharacter;
            // Only one byte is skipped, so decoding resumes at the next byte and a valid character
            // right after a bad one is kept.
            ++i;
            continue;
        }
        const char32_t c = utf8CodePoint(text, i, length);
        if (c == '\t') {
            safe += ' ';
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // dropped: the line feed that follows ends the line
        } else if (c != '\n' && isControl(c)) {
            // A carriage return with no line feed after it ends up here too.
            safe += replacementCharacter;
        } else {
            safe.append(text.substr(i, length));
        }
        i += length;
    }
    return safe;
}

std::string jsonForTerminal(std::string_view json) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string safe;
    safe.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        const auto byte = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (byte == 0x7F) {
            safe += "\\u007f";
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            safe += "\\u00";
            safe += digits[next >> 4];
            safe += digits[next & 0xF];
            ++i;
        } else {
            safe += json[i];
        }
    }
    return safe;
}

}  // namespace quintarrow
