#pragma once

#include <string>
#include <string_view>

namespace quintarrow {

/// `text` made safe to write to a terminal, for any text that came from outside (a relay's
/// message, a file name, shared text, an argument): every byte that is not part of well-formed
/// UTF-8 and every control character (C0, DEL and C1) other than the line feed becomes U+FFFD,
/// a tab becomes a space and a carriage return before a line feed is dropped, so that no escape
/// sequence reaches the terminal. Printable text passes unchanged. Pure; any thread.
std::string neutralisedForTerminal(std::string_view text);

/// A line of JSON text as a terminal may show it: DEL and the C1 controls inside its strings
/// (which JSON allows raw) become \u escapes, which JSON readers decode to the same values.
/// Expects valid UTF-8, as a JSON serializer writes it.
std::string jsonForTerminal(std::string_view json);

}  // namespace quintarrow
