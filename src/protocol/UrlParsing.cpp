/*
 * Reads URI references with Boost.URL and corrects the case in which the parser ends a host too
 * soon. parseURL() parses, checks the path and, where needed, parses once more with one character
 * encoded. urlHost() makes the same check on a URL parsed elsewhere and sends its text through
 * parseURL() when the check fails.
 */
#include "protocol/UrlParsing.h"

#include <boost/url/parse.hpp>

namespace quintarrow {
namespace {

/// A path that follows an authority is empty or absolute; anything else means the parser ended
/// the host early.
bool endsHostEarly(const boost::urls::url_view& url) {
    const auto path = url.encoded_path();
    return url.has_authority() && !path.empty() && path.front() != '/';
}

}  // namespace

std::optional<boost::urls::url> parseURL(std::string_view text) {
    const auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    if (!endsHostEarly(*parsed)) return boost::urls::url(*parsed);
    const auto host = parsed->encoded_host();
    if (host.empty()) return std::nullopt;
    // Both pointers lie in the same buffer, so their difference is the host's offset, used below
    // as an offset into `text`.
    const auto start = static_cast<std::size_t>(host.data() - parsed->buffer().data());
    constexpr char digits[] = "0123456789ABCDEF";
    const auto first = static_cast<unsigned char>(text[start]);
    std::string again(text.substr(0, start));
    again += '%';
    again += digits[first >> 4];
    again += digits[first & 0xf];
    again += text.substr(start + 1);
    const auto reparsed = boost::urls::parse_uri_reference(again);
    if (!reparsed || endsHostEarly(*reparsed)) return std::nullopt;
    return boost::urls::url(*reparsed);
}

std::optional<std::string> urlHost(const boost::urls::url_view& url) {
    if (!endsHostEarly(url)) return url.host_address();
    const auto read = parseURL(url.buffer());
    if (!read) return std::nullopt;
    return read->host_address();
}

}  // namespace quintarrow
