#pragma once

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quintarrow {

/// `text` read as a URI reference (RFC 3986), or nothing when it is not one.
///
/// Boost.URL 1.81 reads a host that starts like an IPv4 address as that address and the rest
/// of the name as the path: "ws://127.0.0.1.evil.example:9999/" gives host "127.0.0.1" and path
/// ".evil.example:9999/". A path after an authority is either empty or starts with "/", so such
/// a path gives the misreading away. The text is then read again with the host's first
/// character percent-encoded, which makes the parser take the whole name as a registered name:
/// the result's `host_address()` is "127.0.0.1.evil.example" and its port 9999. So the result's
/// `buffer()` may differ from `text` in that one character; it is nothing when even the second
/// reading leaves such a path (a port followed by more than digits). Any thread.
std::optional<boost::urls::url> parseURL(std::string_view text);

/// The host of `url` as the name it is: `host_address()` (percent-decoded, an IPv6 literal
/// without its brackets), or the whole name where the parser took its IPv4-looking start for
/// the host (see `parseURL`). Empty when the URL has no host; nothing when its authority cannot
/// be read at all.
std::optional<std::string> urlHost(const boost::urls::url_view& url);

}  // namespace quintarrow
