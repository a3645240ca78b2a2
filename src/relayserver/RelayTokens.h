#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quintarrow {

/// The relay tokens in the text of a token file, one a line: every line that is not empty,
/// without its line break (LF or CR LF), in the file's order. Reads any bytes; pure.
std::vector<std::string> parseRelayTokens(std::string_view text);

}  // namespace quintarrow
