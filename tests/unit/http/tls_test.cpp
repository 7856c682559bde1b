/*
 * Runs the HTTP client against a loopback TLS server whose certificate comes from a CA made for
 * the test. The fixture points OpenSSL's root variables at that CA, each test picks the names or
 * protocol versions the server offers, and fetch turns the outcome into one string to compare.
 * Success shows as the echoed Host header, failure as the client's error text.
 */
#include <gtest/gtest.h>

#include "http/client.h"
#include "support/base_temp_env.h"
#include "support/http_test_connection.h"
#include "support/http_test_server.h"
#include "support/http_test_tls.h"

namespace halvirvpn::http {
namespace {

using testing::HttpTestExchange;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::ScopedEnv;
using testing::connectLoopback;
using testing::TempDir;
using testing::TestCertificateAuthority;

void answer(const HttpTestRequest& r, HttpTestExchange& ex) { ex.respond(200, "secure " + r.header("host")); }

// Only the test CA is trusted: SSL_CERT_FILE names it, SSL_CERT_DIR holds nothing.
class HttpTls : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it; destruction runs in
  // reverse, so the directory goes last.
  TempDir dir;
  TestCertificateAuthority ca{dir / "ca.pem"};
  ScopedEnv certFile{"SSL_CERT_FILE", dir / "ca.pem"};
  ScopedEnv certDir{"SSL_CERT_DIR", dir.path()};

  // Errors from sending and from reading the body come back the same way as a body, so a test can
  // compare one string whichever happened.
  std::string fetch(Client& client, const std::string& url) {
    auto reply = client.send(base::Context::background(), {"GET", url, {}, std::nullopt});
    if (!reply) return reply.error().message();
    auto body = (*reply)->readUpTo(1000);
    return body ? *body : body.error().message();
  }
};

TEST_F(HttpTls, TrustsTheConfiguredRootsOnly) {
  auto tls = ca.serverContext("IP:127.0.0.1");
  HttpTestServer server(answer, tls.get());
  Client client({});
  EXPECT_EQ(fetch(client, server.url()), "secure 127.0.0.1:" + std::to_string(server.port()));

  TestCertificateAuthority stranger(dir / "stranger.pem", "stranger CA");
  // The same client has to fail now, so neither the roots nor the connection of its first request
  // may be carried over.
  ScopedEnv otherRoots("SSL_CERT_FILE", dir / "stranger.pem");
  auto refused = fetch(client, server.url());
  EXPECT_TRUE(refused.starts_with("Get \"" + server.url() + "\": tls: ")) << refused;
  EXPECT_NE(refused.find("certificate"), std::string::npos) << refused;
}

TEST_F(HttpTls, DialedConnectionVerifiesTheUrlHost) {
  auto tls = ca.serverContext("DNS:echo.service.test");
  HttpTestServer server(answer, tls.get());
  // The dialer ignores the requested host and port and connects to the test server, so the
  // invented names need no DNS. The certificate is still checked against the host in the URL,
  // which is why the second name fails on the same server.
  Client client({.dial = [&](const base::ContextPtr&, const std::string&,
                             std::uint16_t) -> base::Result<std::unique_ptr<base::StreamConnection>> {
    return connectLoopback(server.port());
  }});
  EXPECT_EQ(fetch(client, "https://echo.service.test/ip"), "secure echo.service.test");
  auto mismatch = fetch(client, "https://other.service.test/ip");
  EXPECT_TRUE(mismatch.starts_with("Get \"https://other.service.test/ip\": tls: ")) << mismatch;
}

TEST_F(HttpTls, OldProtocolVersionsRefused) {
  auto tls = ca.serverContext("IP:127.0.0.1");
  // OpenSSL's higher security levels can rule out these old versions on the server itself; level 0
  // lets it offer them, so that the refusal comes from the client.
  SSL_CTX_set_security_level(tls.get(), 0);
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(tls.get(), TLS1_1_VERSION);
  HttpTestServer server(answer, tls.get());
  Client client({});
  auto refused = fetch(client, server.url());
  EXPECT_TRUE(refused.starts_with("Get \"" + server.url() + "\": tls")) << refused;
}

}  // namespace
}  // namespace halvirvpn::http
