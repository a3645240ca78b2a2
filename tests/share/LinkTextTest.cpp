#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "share/LinkText.h"

namespace quintarrow {
namespace {

struct LinkCase {
    std::string text;
    std::optional<std::string> uri;  // nothing: not a link
};

// Unicode paths and host names, their percent-encoded and punycode forms, and what stays text.
TEST(LinkFromText, GivesTheAsciiUriOfEveryFormOfALinkAndNothingForText) {
    const std::vector<LinkCase> cases = {
        {"https://de.wikipedia.org/wiki/Straße", "https://de.wikipedia.org/wiki/Stra%C3%9Fe"},
        {"https://de.wikipedia.org/wiki/Stra%C3%9Fe", "https://de.wikipedia.org/wiki/Stra%C3%9Fe"},
        {"https://例え.jp/", "https://xn--r8jz45g.jp/"},
        {"https://%E4%BE%8B%E3%81%88.jp/", "https://xn--r8jz45g.jp/"},
        {"https://xn--r8jz45g.jp/", "https://xn--r8jz45g.jp/"},
        {"https://例え。jp/", "https://xn--r8jz45g.jp/"},
        {"https://straße.de/", "https://xn--strae-oqa.de/"},
        {"https://Bücher.example:8443/Straße?q=日本#Überblick",
         "https://xn--bcher-kva.example:8443/Stra%C3%9Fe?q=%E6%97%A5%E6%9C%AC#%C3%9Cberblick"},
        {"https://jürgen:pässe@пример.рф/",
         "https://j%C3%BCrgen:p%C3%A4sse@xn--e1afmkfd.xn--p1ai/"},
        {"https://[::1]:8080/ü", "https://[::1]:8080/%C3%BC"},
        {"mailto:jürgen@example.com", "mailto:j%C3%BCrgen@example.com"},
        {"https://Example.COM/a?b#c", "https://Example.COM/a?b#c"},
        {"urn:isbn:0451450523", "urn:isbn:0451450523"},
        {"Straße", std::nullopt},
        {"例え.jp/", std::nullopt},
        {"https://例え.jp/a b", std::nullopt},
        {"https://例え.jp/a\u3000b", std::nullopt},
        {"https://exa\u2028mple.com/", std::nullopt},
        {"https://example.com/\u0085", std::nullopt},
        {"https://example.com/\xff", std::nullopt},
        {"https://a\u200db.example/", std::nullopt},
        {"https://例え.jp/%zz", std::nullopt},
        {"1https://example.com/", std::nullopt},
        {"", std::nullopt},
    };
    for (const LinkCase& row : cases) {
        SCOPED_TRACE(row.text);
        const auto url = linkFromText(row.text);
        ASSERT_EQ(url.has_value(), row.uri.has_value()) << (url ? url->buffer() : "");
        if (url) {
            EXPECT_EQ(url->buffer(), *row.uri);
        }
    }
}

}  // namespace
}  // namespace quintarrow
