// The relay's token file: tokens are never empty and hold no line feed, and they are the
// file's lines in order once CR LF is read as LF (and a CR that ends the file as nothing) and
// empty lines are dropped.
#include "FuzzSupport.h"
#include "relayserver/RelayTokens.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    const auto tokens = parseRelayTokens(text);
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n')) continue;
        lines += text[i];
    }
    std::vector<std::string> expected;
    for (std::size_t start = 0; start < lines.size();) {
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        if (end > start) expected.push_back(lines.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& token : tokens) {
        fuzz::require(!token.empty(), "tokens are never empty");
        fuzz::require(token.find('\n') == std::string::npos, "without a line feed");
    }
    fuzz::require(tokens == expected, "the file's non-empty lines, in order");
    return 0;
}
