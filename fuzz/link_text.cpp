// Links read from text (the command line, the clipboard's text/uri-list): what linkFromText
// accepts is an absolute URI in ASCII, without spaces or controls, that it reads again as
// itself; text that holds a space or control character, or is not UTF-8, is never a link.
#include <algorithm>
#include <boost/url/parse.hpp>

#include "FuzzSupport.h"
#include "protocol/Utf8.h"
#include "share/LinkText.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);
    const auto link = linkFromText(text);
    if (!link) return 0;
    fuzz::require(isValidUtf8(text), "only UTF-8 is a link");
    fuzz::require(text.find_first_of(" \t\r\n") == std::string_view::npos,
                  "text with a blank is no link");
    const std::string_view uri = link->buffer();
    fuzz::require(std::all_of(uri.begin(), uri.end(),
                              [](char c) {
                                  const auto byte = static_cast<unsigned char>(c);
                                  return byte > 0x20 && byte < 0x7F;
                              }),
                  "a link is printable ASCII");
    fuzz::require(boost::urls::parse_uri(uri).has_value(), "a link is an absolute URI");
    fuzz::require(link->has_scheme(), "a link has a scheme");
    const auto again = linkFromText(uri);
    fuzz::require(again && again->buffer() == uri, "a link reads again as itself");
    return 0;
}
