/*
 * Checks the HTTP client against small servers on loopback, whose handlers decide what each
 * request gets back, down to raw bytes, silence or a closed connection. Most tests go through one
 * helper that sends a request, reads the whole reply and folds any failure into a message. They
 * cover replies and streaming, redirects and the credentials that go with them, time limits and
 * cancelling, connection failures, reuse, and the dial hook and proxy settings that choose where a
 * connection goes. Exact error texts are compared, so changing the wording breaks tests here.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include "support/base_temp_env.h"
#include "support/http_test_connection.h"
#include "support/http_test_server.h"
#include "support/http_test_tls.h"

namespace halvirvpn::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestExchange;
using testing::connectLoopback;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCertificateAuthority;

base::ContextPtr background() { return base::Context::background(); }

// No body at all, which is different from an empty one.
Request get(std::string url) { return Request{"GET", std::move(url), {}, std::nullopt}; }

// Sends and reads the whole body; the error message on failure.
struct Outcome {
  // Stays 0 when no reply arrived. A failure while reading the body keeps the real status beside
  // the error.
  int status = 0;
  std::string body, error;
};
Outcome fetch(Client& client, const Request& request, base::ContextPtr ctx = background()) {
  auto reply = client.send(ctx, request);
  if (!reply) return {0, "", reply.error().message()};
  // The cap is 64 MiB, well above the largest body served here.
  auto body = (*reply)->readUpTo(64 << 20);
  if (!body) return {(*reply)->status(), "", body.error().message()};
  return {(*reply)->status(), *body, ""};
}

// A reply header followed by silence.
void headerThenStall(const HttpTestRequest&, HttpTestExchange& ex) {
  // 100 bytes are announced and 4 are sent, so a reader is left waiting for the other 96.
  ex.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
  ex.stall();
}

TEST(HttpClient, StatusHeadersAndBody) {
  HttpTestServer server([](const HttpTestRequest& r, HttpTestExchange& ex) {
    if (r.target == "/empty") {
      ex.respond(204);
    } else {
      ex.respond(201, "method=" + r.method + " body=" + r.body + " type=" + r.header("content-type"),
                 {{"X-Reply", "yes"}});
    }
  });
  Client client({});
  auto reply =
      client.send(background(), {"POST", server.url("/x"), {{"Content-Type", "application/json"}}, "{\"a\":1}"});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ((*reply)->status(), 201);
  // Header names are looked up without regard to case, and a missing one gives an empty result.
  EXPECT_EQ((*reply)->header("x-reply"), "yes");
  EXPECT_FALSE((*reply)->header("x-missing"));
  EXPECT_EQ((*reply)->url(), server.url("/x"));
  auto body = (*reply)->readUpTo(1000);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "method=POST body={\"a\":1} type=application/json");
  // The length comes from the reply header and must agree with the number of bytes read.
  EXPECT_EQ((*reply)->contentLength(), body->size());

  auto put = fetch(client, {"PUT", server.url("/p"), {}, "x"});
  EXPECT_EQ(put.body, "method=PUT body=x type=");  // no form content type of the library's own
  // With "Expect: 100-continue" a client holds back its body until the server agrees, which would
  // delay each upload to a server that never does.
  EXPECT_FALSE(server.requests().back().hasHeader("expect"));

  auto none = fetch(client, get(server.url("/empty")));
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.error, "");
}

TEST(HttpClient, BodyStreamsAndCapStopsReading) {
  std::string big(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes. The i / 251 term shifts the pattern as it goes on, so a
  // block that is lost, doubled or out of place shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  HttpTestServer server([&](const HttpTestRequest&, HttpTestExchange& ex) { ex.respond(200, big); });
  Client client({});

  auto reply = client.send(background(), get(server.url()));
  ASSERT_TRUE(reply.ok());
  std::string got;
  // 7777 does not divide the 3145728 bytes of the body, so full chunks alone cannot cover it and a
  // shorter read must be handled.
  std::array<std::byte, 7777> chunk;
  for (;;) {
    auto n = (*reply)->read(chunk);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // Zero bytes without an error marks the end of the body.
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(got == big);

  auto capped = client.send(background(), get(server.url()));
  ASSERT_TRUE(capped.ok());
  // Reaching the cap is a success, not an error: the caller gets exactly 1025 bytes of a much
  // longer body.
  auto head = (*capped)->readUpTo(1025);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, big.substr(0, 1025));
}

TEST(HttpClient, RedirectReturnedWithoutHook) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestExchange& ex) {
    ex.respond(302, "moved", {{"Location", "/elsewhere"}});
  });
  Client client({});
  auto out = fetch(client, get(server.url("/start")));
  EXPECT_EQ(out.status, 302);
  // The single request shows that the client did not go to /elsewhere by itself.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RedirectHookDecidesEveryHop) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  HttpTestServer server([](const HttpTestRequest& r, HttpTestExchange& ex) {
    int n = std::stoi(r.target.substr(3));
    if (n == 0) {
      ex.respond(200, "done " + r.method + " auth=" + r.header("authorization"));
    } else {
      // Odd steps answer 302 and even ones 307, so a chain meets both kinds. 307 keeps the method,
      // while 302 turns a POST into a GET.
      ex.respond(n % 2 ? 302 : 307, "", {{"Location", "/r/" + std::to_string(n - 1)}});
    }
  });
  // The hook gets the next URL and the number of requests sent so far. True follows the redirect,
  // false hands the redirect reply to the caller, and an error fails the whole request.
  RedirectHook updaterRule = [](const std::string& target, int sent) -> base::Result<bool> {
    if (!target.starts_with("https://") && !target.starts_with("http://127.0.0.1")) {
      return base::Error("refusing redirect to a non-HTTPS URL");
    }
    if (sent >= 10) return base::Error("too many redirects");
    return true;
  };
  Client client({.redirect = updaterRule});

  // Nine redirects mean ten requests, and the hook is last asked with sent at 9, which still
  // passes. From /r/10 the tenth redirect is asked about with sent at 10 and refused.
  auto nine = fetch(client, get(server.url("/r/9")));
  EXPECT_EQ(nine.status, 200) << nine.error;
  EXPECT_EQ(nine.body, "done GET auth=");
  auto ten = fetch(client, get(server.url("/r/10")));
  // The message names the URL first asked for, not the hop where the chain stopped.
  EXPECT_EQ(ten.error, "Get \"" + server.url("/r/10") + "\": too many redirects");

  // A POST turned away by 302 goes on as a GET.
  auto post = fetch(client, {"POST", server.url("/r/1"), {{"Authorization", "Bearer t"}}, "{}"});
  EXPECT_EQ(post.body, "done GET auth=Bearer t");

  std::vector<std::pair<std::string, int>> asked;
  Client refusing({.redirect = [&](const std::string& target, int sent) -> base::Result<bool> {
    asked.emplace_back(target, sent);
    return false;
  }});
  auto kept = fetch(refusing, get(server.url("/r/3")));
  EXPECT_EQ(kept.status, 302);
  // The Location was relative, yet the hook sees a full URL. It is asked once, after the first
  // request, because its refusal ends the chain.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{server.url("/r/2"), 1}}));
}

// Answers /start with a redirect to the target its query names and
// everything else with the credentials the request carried.
void redirectOrShowCredentials(const HttpTestRequest& r, HttpTestExchange& ex) {
  if (r.target.starts_with("/start?")) {
    // Everything behind the first question mark becomes the Location, so a test picks the redirect
    // target through the URL it requests.
    ex.respond(302, "", {{"Location", r.target.substr(r.target.find('?') + 1)}});
  } else {
    ex.respond(200, "auth=" + r.header("authorization") + " cookie=" + r.header("cookie"));
  }
}

Request withCredentials(std::string url) {
  return {"GET", std::move(url), {{"Authorization", "Bearer secret"}, {"Cookie", "session=secret"}}, std::nullopt};
}

TEST(HttpClient, CredentialsFollowRedirectsOnlyToTheSameHostAndPort) {
  HttpTestServer server(redirectOrShowCredentials), other(redirectOrShowCredentials);
  const std::string port = std::to_string(server.port());
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/end", "auth=Bearer secret cookie=session=secret"},
      {"http://LOCALHOST:" + port + "/end", "auth= cookie="},
      {other.url("/end"), "auth= cookie="},
  };
  Client client({.redirect = [](const std::string&, int) -> base::Result<bool> { return true; }});
  for (const auto& c : cases) {
    EXPECT_EQ(fetch(client, withCredentials(server.url("/start?" + c.target))).body, c.body) << c.target;
  }
}

// HTTPS on one port redirects to plain HTTP on the same host and port; the
// dial hook carries the second hop to a plain server.
TEST(HttpClient, CredentialsNeverFollowARedirectDownToHttp) {
  TempDir dir;
  TestCertificateAuthority ca(dir / "ca.pem");
  // OpenSSL finds its trusted roots through these two variables. Pointing both at the temporary
  // folder lets the client accept the certificate of the test authority.
  ScopedEnv certFile("SSL_CERT_FILE", dir / "ca.pem");
  ScopedEnv certDir("SSL_CERT_DIR", dir.path());
  // The certificate must name the address used in the URL, or the handshake fails before any
  // redirect is seen.
  auto tls = ca.serverContext("IP:127.0.0.1");
  HttpTestServer secure(redirectOrShowCredentials, tls.get()), plain(redirectOrShowCredentials);
  int dials = 0;
  Client client({.redirect = [](const std::string&, int) -> base::Result<bool> { return true; },
                 .dial = [&](const base::ContextPtr&, const std::string&, std::uint16_t)
                     -> base::Result<std::unique_ptr<base::StreamConnection>> {
                   // The first dial reaches the TLS server and later ones the plain server,
                   // whatever address the client asked for.
                   return connectLoopback(dials++ == 0 ? secure.port() : plain.port());
                 }});
  // Carries the port of the TLS server, so the scheme is the one thing that differs between the
  // two hops.
  const std::string downgraded = "http://127.0.0.1:" + std::to_string(secure.port()) + "/end";
  auto out = fetch(client, withCredentials(secure.url("/start?" + downgraded)));
  EXPECT_EQ(out.body, "auth= cookie=") << out.error;
  // Two dials prove that the second hop really went out over a new connection.
  EXPECT_EQ(dials, 2);
}

TEST(HttpClient, RedirectRefusedByHookNamesOriginalRequest) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestExchange& ex) {
    ex.respond(301, "", {{"Location", "http://127.0.0.2/x"}});
  });
  Client client({.redirect = [](const std::string& target, int) -> base::Result<bool> {
    if (!target.starts_with("https:")) return base::Error("refusing redirect to a non-HTTPS URL");
    return true;
  }});
  auto out = fetch(client, get(server.url("/m")));
  EXPECT_EQ(out.error, "Get \"" + server.url("/m") + "\": refusing redirect to a non-HTTPS URL");
}

TEST(HttpClient, TimeLimits) {
  HttpTestServer server([](const HttpTestRequest& r, HttpTestExchange& ex) {
    if (r.target == "/silent") {
      ex.stall();
    } else {
      headerThenStall(r, ex);
    }
  });
  {
    // One limit spans the whole exchange. If it runs out before the headers, send fails with the
    // method and URL in front. If it runs out later, the read fails with a text of its own.
    Client client({.totalTimeout = 300ms});
    EXPECT_EQ(fetch(client, get(server.url("/silent"))).error,
              "Get \"" + server.url("/silent") + "\": client timeout exceeded");
    auto reply = client.send(background(), get(server.url("/body")));
    ASSERT_TRUE(reply.ok());
    auto body = (*reply)->readUpTo(1000);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message(), "client timeout exceeded while reading body");
  }
  {
    // The total limit is far larger, so the header limit is the one that must end the wait.
    Client client({.totalTimeout = 60s, .responseHeaderTimeout = 200ms});
    EXPECT_EQ(fetch(client, get(server.url("/silent"))).error,
              "Get \"" + server.url("/silent") + "\": timeout awaiting response headers");
  }
  {
    // A server that never answers the TLS hello. The total limit only
    // bounds the test: far above the handshake's, also on a loaded machine.
    Client client({.totalTimeout = 30s, .tlsHandshakeTimeout = 200ms});
    // An https URL on the port of a plain HTTP server: the connection opens, but the handshake
    // gets no answer.
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(fetch(client, get(url)).error, "Get \"" + url + "\": tls handshake timeout");
  }
  {
    Client client({});
    // The limit comes from the caller's context here and not from the client options, and the
    // message tells the two apart.
    auto deadline = base::Context::withTimeout(background(), 200ms);
    EXPECT_EQ(fetch(client, get(server.url("/silent")), deadline).error,
              "Get \"" + server.url("/silent") + "\": context deadline exceeded");
  }
}

TEST(HttpClient, CancelBeforeAndDuringBody) {
  HttpTestServer server(headerThenStall);
  Client client({});
  auto canceled = base::Context::withCancel(background());
  // Cancelled before the send, so the request fails in send and carries the method and URL.
  canceled->cancel();
  EXPECT_EQ(fetch(client, get(server.url()), canceled).error, "Get \"" + server.url() + "\": context canceled");

  auto ctx = base::Context::withCancel(background());
  auto reply = client.send(ctx, get(server.url()));
  ASSERT_TRUE(reply.ok());
  std::array<std::byte, 4> first;
  // Reading the four bytes of "part" first makes sure the exchange has reached the body. The
  // server is silent after that, so the next read can end only through the cancel.
  ASSERT_EQ(*(*reply)->read(first), 4u);
  // The cancel may land before or during the read below, and both must give the same error.
  std::thread canceller([ctx] { ctx->cancel(); });
  auto rest = (*reply)->readUpTo(1000);
  // Joined before the assertion, since a failed ASSERT returns at once and destroying a thread
  // that was not joined ends the program.
  canceller.join();
  ASSERT_FALSE(rest.ok());
  EXPECT_EQ(rest.error().message(), "context canceled");
}

TEST(HttpClient, ConnectionErrors) {
  int port;
  { HttpTestServer gone([](const HttpTestRequest&, HttpTestExchange&) {}); port = gone.port(); }
  Client client({});
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(fetch(client, get(url)).error, "Get \"" + url + "\": connection refused");

  // Closed without a single byte, which is reported differently from a refused connection.
  HttpTestServer hangup([](const HttpTestRequest&, HttpTestExchange& ex) { ex.close(); });
  EXPECT_EQ(fetch(client, get(hangup.url())).error,
            "Get \"" + hangup.url() + "\": server closed the connection without a reply");

  HttpTestServer shortBody([](const HttpTestRequest&, HttpTestExchange& ex) {
    // 3 of 10 announced bytes arrive. The headers were fine, so send succeeds and the error comes
    // from the body read, without the URL in front.
    ex.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    ex.close();
  });
  EXPECT_EQ(fetch(client, get(shortBody.url())).error, "unexpected end of body");

  EXPECT_EQ(fetch(client, get("ftp://127.0.0.1/")).error,
            "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClient, ConnectionReuseOnlyWhenAsked) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestExchange& ex) { ex.respond(200, "ok"); });
  Client fresh({});
  EXPECT_EQ(fetch(fresh, get(server.url())).body, "ok");
  EXPECT_EQ(fetch(fresh, get(server.url())).body, "ok");
  // Without the option, each request opens a connection of its own.
  EXPECT_EQ(server.connections(), 2);

  Client reusing({.reuseConnections = true});
  EXPECT_EQ(fetch(reusing, get(server.url())).body, "ok");
  EXPECT_EQ(fetch(reusing, get(server.url())).body, "ok");
  // The count goes up by one for two requests, so the second used the connection of the first.
  EXPECT_EQ(server.connections(), 3);
  reusing.closeIdleConnections();
  EXPECT_EQ(fetch(reusing, get(server.url())).body, "ok");
  // Closing idle connections does not end the client. It dials again for the next request, which
  // makes the fourth connection.
  EXPECT_EQ(server.connections(), 4);
}

TEST(HttpClient, DialHookCarriesEveryConnection) {
  HttpTestServer server([](const HttpTestRequest& r, HttpTestExchange& ex) {
    if (r.target == "/hop") {
      ex.respond(302, "", {{"Location", "/end"}});
    } else {
      ex.respond(200, "host=" + r.header("host"));
    }
  });
  std::vector<std::pair<std::string, int>> dialed;
  ScopedEnv proxy("HTTP_PROXY", "http://127.0.0.1:1");  // never used with a dial hook
  Client client({.redirect = [](const std::string&, int) -> base::Result<bool> { return true; },
                 .dial = [&](const base::ContextPtr&, const std::string& host, std::uint16_t port)
                     -> base::Result<std::unique_ptr<base::StreamConnection>> {
                   // The hook gets the host name unresolved, so the made-up name never needs a DNS
                   // lookup. The connection goes to the test server, whatever was asked.
                   dialed.emplace_back(host, port);
                   return connectLoopback(server.port());
                 }});
  auto out = fetch(client, get("http://echo.service.test:8080/hop"));
  // The Host header keeps the name and port from the URL, not the address that was really dialled.
  EXPECT_EQ(out.body, "host=echo.service.test:8080") << out.error;
  // One dial for each hop, although both go to the same host, because connections are not reused
  // by default.
  EXPECT_EQ(dialed,
            (std::vector<std::pair<std::string, int>>{{"echo.service.test", 8080}, {"echo.service.test", 8080}}));

  Client failing({.dial = [](const base::ContextPtr&, const std::string&,
                             std::uint16_t) -> base::Result<std::unique_ptr<base::StreamConnection>> {
    return base::Error("no route to host");
  }});
  // The port missing from the URL is filled in as 80, and the hook's own message ends the text.
  EXPECT_EQ(fetch(failing, get("http://echo.service.test/")).error,
            "Get \"http://echo.service.test/\": dial tcp echo.service.test:80: no route to host");
}

TEST(HttpClient, ProxyFromEnvironmentExceptLoopback) {
  HttpTestServer proxy([](const HttpTestRequest& r, HttpTestExchange& ex) { ex.respond(200, "proxied " + r.target); });
  HttpTestServer direct([](const HttpTestRequest&, HttpTestExchange& ex) { ex.respond(200, "direct"); });
  // The upper-case variable and NO_PROXY are cleared for this test, so settings of the machine
  // cannot change the outcome.
  ScopedEnv upper("HTTP_PROXY", std::nullopt);
  // A proxy given as host and port without a scheme must work too.
  ScopedEnv lower("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  Client client({});
  // The proxy answers itself; nothing is sent to the named host.
  EXPECT_EQ(fetch(client, get("http://control.example.test/v1/x")).body, "proxied http://control.example.test/v1/x");
  // The direct server is on loopback, so the proxy is skipped. The count below stays at 1 to
  // confirm it.
  EXPECT_EQ(fetch(client, get(direct.url())).body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);

  // https goes through HTTPS_PROXY as a tunnel; this proxy refuses it.
  ScopedEnv secure("HTTPS_PROXY", proxy.url());
  // Any error will do here. What matters is the request that the proxy recorded.
  EXPECT_FALSE(fetch(client, get("https://control.example.test/v1/x")).error.empty());
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1].method, "CONNECT");
  // A tunnel request names host and port rather than a full URL, with 443 filled in for https. The
  // path stays out of the proxy's sight.
  EXPECT_EQ(proxy.requests()[1].target, "control.example.test:443");
}

}  // namespace
}  // namespace halvirvpn::http
