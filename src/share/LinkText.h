#pragma once

#include <boost/url/url.hpp>
#include <optional>
#include <string_view>

namespace quintarrow {

/// The link that `text` names, as an absolute URI (RFC 3986) in ASCII, or nothing when it names
/// none. Links copied from text are often IRIs (RFC 3987): a host name in Unicode becomes its
/// IDNA (punycode) form, as browsers convert it, and every other character beyond ASCII is
/// percent-encoded as UTF-8. A host given percent-encoded is read as the name it encodes, so a
/// link's Unicode, percent-encoded and punycode forms all give the same URI. Text that is not
/// UTF-8, holds spaces or control characters, has no scheme, or whose host IDNA refuses is no
/// link. Any thread.
std::optional<boost::urls::url> linkFromText(std::string_view text);

}  // namespace quintarrow
