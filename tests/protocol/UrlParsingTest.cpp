#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <optional>
#include <string>

#include "protocol/UrlParsing.h"

namespace quintarrow {
namespace {

struct HostCase {
    const char* text;
    std::optional<std::string> host;  // nothing: not a URL
    std::string port;
    std::string path;
};

void PrintTo(const HostCase& row, std::ostream* out) { *out << row.text; }

class UrlParsing : public ::testing::TestWithParam<HostCase> {};

TEST_P(UrlParsing, ReadsTheHostAsTheNameItIs) {
    const HostCase& row = GetParam();
    const auto url = parseURL(row.text);
    ASSERT_EQ(url.has_value(), row.host.has_value());
    if (!url) return;
    EXPECT_EQ(url->host_address(), *row.host);
    EXPECT_EQ(url->port(), row.port);
    EXPECT_EQ(url->encoded_path(), row.path);
    // A link's host, for its bookmark title, is read the same way from the URL as parsed.
    const auto plain = boost::urls::parse_uri_reference(row.text);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(urlHost(*plain), row.host);
}

// The misreadings of Boost.URL 1.81 (upstream issues 755 and 770): a host that starts like an
// IPv4 address ends there, and the rest of the name becomes the path.
INSTANTIATE_TEST_SUITE_P(
    Hosts, UrlParsing,
    ::testing::Values(HostCase{"ws://127.0.0.1.evil.example:9999/", "127.0.0.1.evil.example",
                               "9999", "/"},
                      HostCase{"http://192.168.0.1.example.com", "192.168.0.1.example.com", "", ""},
                      HostCase{"http://1.2.3.4x/a", "1.2.3.4x", "", "/a"},
                      HostCase{"ws://127.0.0.1./", "127.0.0.1.", "", "/"},
                      HostCase{"ws://127.0.0.1%2e/", "127.0.0.1.", "", "/"},
                      HostCase{"ws://u:p@10.0.0.1.example:1/p?q", "10.0.0.1.example", "1", "/p"},
                      HostCase{"ws://127.0.0.1:80.evil/", std::nullopt, "", ""},
                      HostCase{"ws://127.0.0.1:9999/x", "127.0.0.1", "9999", "/x"},
                      HostCase{"ws://[::1]:1/", "::1", "1", "/"},
                      HostCase{"wss://relay.example/r?x", "relay.example", "", "/r"},
                      HostCase{"mailto:someone@example.com", "", "", "someone@example.com"},
                      HostCase{"ws://%31%32%37.0.0.1/", "127.0.0.1", "", "/"},
                      HostCase{" ws://localhost/", std::nullopt, "", ""}),
    [](const auto& row) { return "Case" + std::to_string(row.index); });

}  // namespace
}  // namespace quintarrow
