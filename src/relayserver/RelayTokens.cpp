/*
 * Cuts the text into lines through a shrinking view and copies only the lines it keeps.
 */
#include "relayserver/RelayTokens.h"

namespace quintarrow {

std::vector<std::string> parseRelayTokens(std::string_view text) {
    std::vector<std::string> tokens;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without a last newline `end` is npos, and npos + 1 wraps to 0: the loop would never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) tokens.emplace_back(line);
    }
    return tokens;
}

}  // namespace quintarrow
