/*
 * Pins down how Url::parse splits a URL and what it refuses. Parts are kept as written, apart from
 * the scheme, and an absent part is told apart from an empty one, so callers can rebuild or
 * compare a URL without loss.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace halvirvpn::http {
namespace {

TEST(UrlParse, Components) {
  auto u = Url::parse("HTTPS://user:pw@Example.COM:8443/api//v1/x%20y?q=1&r#frag");
  ASSERT_TRUE(u.ok()) << u.error().message();
  // The scheme is lowered while the host keeps its case, so code comparing hosts must ignore case
  // itself. The path is neither decoded nor tidied: "%20" and the double slash stay.
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userInfo, "user:pw");
  EXPECT_EQ(u->host, "Example.COM");
  EXPECT_FALSE(u->hostIsIpLiteral);
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/api//v1/x%20y");
  EXPECT_EQ(u->query, "q=1&r");
  EXPECT_EQ(u->fragment, "frag");
}

TEST(UrlParse, HostsAndOptionalParts) {
  struct Case {
    std::string_view text;
    std::string_view host;
    bool literal;
    std::optional<std::uint16_t> port;
    std::string_view path;
    bool query, fragment;
  };
  // "?" or "#" with nothing after it still makes the query or fragment present. A colon without
  // digits means no port, and a missing path stays empty instead of becoming "/". The brackets of
  // an IPv6 literal are dropped from the host.
  const Case cases[] = {
      {"http://127.0.0.1", "127.0.0.1", true, std::nullopt, "", false, false},
      {"http://[::1]:80/", "::1", true, 80, "/", false, false},
      {"https://h/?", "h", false, std::nullopt, "/", true, false},
      {"https://h#", "h", false, std::nullopt, "", false, true},
      {"https://h:/p", "h", false, std::nullopt, "/p", false, false},
      {"https://localhost:65535/a/", "localhost", false, 65535, "/a/", false, false},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.text);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(u.ok()) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hostIsIpLiteral, c.literal) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->query.has_value(), c.query) << c.text;
    EXPECT_EQ(u->fragment.has_value(), c.fragment) << c.text;
    EXPECT_FALSE(u->userInfo) << c.text;
  }
}

TEST(UrlParse, Rejects) {
  for (auto bad :
       {"", "/relative/path", "example.com", "http://h:99999/", "http://h:8x/", "http://[::1/", "http://a b/"}) {
    EXPECT_FALSE(Url::parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace halvirvpn::http
