/*
 * Checks which proxy, if any, proxyFor picks for a URL. Each case parses the URL and hands
 * proxyFor a lookup over a plain map in place of the process environment, so the tests neither
 * read nor change real variables. A value means the request goes through that proxy, and nullopt
 * means it goes direct.
 */
#include "http/proxy.h"

#include <map>

#include <gtest/gtest.h>

namespace halvirvpn::http {
namespace {

std::optional<std::string> proxyWith(const std::map<std::string, std::string>& env, const std::string& url) {
  auto parsed = Url::parse(url);
  EXPECT_TRUE(parsed.ok()) << url;
  return proxyFor(*parsed, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ProxyFor, SchemeVariablesAndCase) {
  std::map<std::string, std::string> env{{"HTTPS_PROXY", "http://secure:3128"}, {"http_proxy", "plain:8080"}};
  EXPECT_EQ(proxyWith(env, "https://a.test/"), "http://secure:3128");
  EXPECT_EQ(proxyWith(env, "http://a.test/"), "http://plain:8080");
  env["HTTP_PROXY"] = "http://upper:1";
  EXPECT_EQ(proxyWith(env, "http://a.test/"), "http://upper:1");
  // An empty variable counts as unset, and HTTP_PROXY does not serve an https URL.
  EXPECT_EQ(proxyWith({{"HTTPS_PROXY", ""}}, "https://a.test/"), std::nullopt);
  EXPECT_EQ(proxyWith({{"HTTP_PROXY", "http://p:1"}}, "https://a.test/"), std::nullopt);
}

TEST(ProxyFor, LoopbackNeverProxied) {
  std::map<std::string, std::string> env{{"HTTPS_PROXY", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}};
  for (auto url : {"http://127.0.0.1/", "https://127.9.9.9:8443/", "http://[::1]/", "https://LocalHost/"}) {
    EXPECT_EQ(proxyWith(env, url), std::nullopt) << url;
  }
  EXPECT_TRUE(proxyWith(env, "http://128.0.0.1/"));
}

TEST(ProxyFor, NoProxyExclusions) {
  struct Case {
    std::string noProxy, url;
    bool proxied;
  };
  const Case cases[] = {
      {"*", "https://any.test/", false},
      {"example.com", "https://example.com/", false},
      {"example.com", "https://api.EXAMPLE.com/", false},
      {"example.com", "https://badexample.com/", true},
      {".example.com", "https://example.com/", true},
      {".example.com", "https://a.example.com/", false},
      {"*.example.com", "https://a.example.com/", false},
      {"10.0.0.0/8", "https://10.1.2.3/", false},
      {"10.0.0.0/8", "https://11.1.2.3/", true},
      {"10.1.2.3", "https://10.1.2.3/", false},
      {"example.com:8443", "https://example.com:8443/", false},
      {"example.com:8443", "https://example.com/", true},
      {"10.1.2.3:443", "https://10.1.2.3/", false},
      {" other.test , example.com ", "https://example.com/", false},
      {"", "https://example.com/", true},
  };
  for (const auto& c : cases) {
    auto got = proxyWith({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", c.noProxy}}, c.url);
    EXPECT_EQ(got.has_value(), c.proxied) << c.noProxy << " " << c.url;
  }
}

}  // namespace
}  // namespace halvirvpn::http
