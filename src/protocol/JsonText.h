#pragma once

#include <string>
#include <string_view>

namespace quintarrow::json_text {

/// Appends `value` as a JSON string: quotation mark, reverse solidus and controls escaped, all
/// other characters as UTF-8. Throws `QuintarrowProtocolError::malformed` naming `field` when
/// `value` is not valid UTF-8, so that no invalid JSON ever leaves this process.
void appendString(std::string& out, std::string_view value, std::string_view field);

}  // namespace quintarrow::json_text
