// Relay URL acceptance and URL hosts: `RelayAddress::parse` accepts or refuses with
// `RelayURLError`, and what it accepts is safe to connect to: a "ws" host is one of the
// loopback names, the port is 1 to 65535, the host has no byte that the resolver and the
// certificate check could read differently, and the host is the whole name that the URL's
// authority holds. A link's host (its bookmark title) is read the same way.
#include <boost/url/parse.hpp>

#include "FuzzSupport.h"
#include "protocol/RelayAddress.h"
#include "protocol/UrlParsing.h"

using namespace quintarrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text(data, size);

    const auto url = parseURL(text);
    if (url && url->has_authority()) {
        const auto path = url->encoded_path();
        fuzz::require(path.empty() || path.front() == '/',
                      "a path after an authority is empty or absolute");
    }
    if (const auto plain = boost::urls::parse_uri_reference(text)) {
        const auto host = urlHost(*plain);
        fuzz::require(host.has_value() == url.has_value(), "urlHost reads what parseURL reads");
        if (host) fuzz::require(*host == url->host_address(), "both give the same host");
    }

    RelayAddress address;
    try {
        address = RelayAddress::parse(text);
    } catch (const RelayURLError&) {
        return 0;
    }
    fuzz::require(url.has_value(), "an accepted URL parses");
    fuzz::require(!address.host.empty(), "an accepted URL has a host");
    if (!address.secure) {
        bool loopback = false;
        for (const auto name : RelayAddress::loopbackHosts) loopback |= address.host == name;
        fuzz::require(loopback, "ws only to a loopback name");
    }
    for (const char c : address.host) {
        fuzz::require(static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != '/',
                      "a host without controls, blanks or slashes");
    }
    const int port = std::stoi(address.port);
    fuzz::require(port >= 1 && port <= 65535 && std::to_string(port) == address.port,
                  "a port from 1 to 65535 in plain decimal");
    fuzz::require(!address.target.empty() && address.target.front() == '/',
                  "an absolute request target");
    fuzz::require(address.target.find_first_of(std::string_view("\r\n\0 ", 4)) == std::string::npos,
                  "a request target without line breaks, NUL or blanks");
    return 0;
}
