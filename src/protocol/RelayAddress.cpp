#include "protocol/RelayAddress.h"

#include "protocol/UrlParsing.h"

namespace quintarrow {

RelayAddress RelayAddress::parse(std::string_view text) {
    const auto url = parseURL(text);
    if (!url) throw RelayURLError("The relay URL is not a URL.");
    RelayAddress address;
    const std::string_view scheme = url->has_scheme() ? std::string_view(url->scheme()) : "";
    address.secure = scheme == "wss";
    address.host = url->host_address();
    bool accepted = address.secure;
    if (scheme == "ws") {
        for (const std::string_view loopback : loopbackHosts) accepted |= address.host == loopback;
    }
    if (!accepted) {
        throw RelayURLError(
            "A relay URL uses wss, or ws to localhost, 127.0.0.1 or [::1] (written exactly so, "
            "in lower case).");
    }
    if (address.host.empty()) throw RelayURLError("The relay URL names no host.");
    // Percent-decoding may give bytes that the resolver and the certificate check would each
    // read differently (a NUL ends the name for one and not the other).
    for (const char c : address.host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '/' || c == '\\') {
            throw RelayURLError("The relay URL's host is not a usable name.");
        }
    }
    if (url->has_port()) {
        // The parser takes any run of digits as a port; only 1 to 65535 name a TCP port.
        const auto digits = url->port();
        unsigned long value = 0;
        for (const char digit : digits) {
            value = value * 10 + static_cast<unsigned long>(digit - '0');
            if (value > 65535) break;
        }
        if (digits.empty() || value == 0 || value > 65535) {
            throw RelayURLError("The relay URL's port is not a number from 1 to 65535.");
        }
        address.port = std::to_string(value);
    } else {
        address.port = address.secure ? "443" : "80";
    }
    const bool ipv6 = url->host_type() == boost::urls::host_type::ipv6;
    address.hostHeader = (ipv6 ? "[" + address.host + "]" : address.host) + ":" + address.port;
    address.target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    if (url->has_query()) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely on "?" + std::string.
        address.target += '?';
        address.target += std::string_view(url->encoded_query());
    }
    return address;
}

}  // namespace quintarrow
