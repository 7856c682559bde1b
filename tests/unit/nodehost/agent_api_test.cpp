/*
 * Sends agent API requests to an HTTP server inside the test and checks both sides: the outcome
 * that the caller gets and the request that the server recorded. The `base` helper makes the
 * service URL and `call` adds a fixed token, path and reply reader. The server's request count
 * proves what an outcome cannot, namely that a refused URL was never contacted and a redirect was
 * not followed.
 */
#include <gtest/gtest.h>

#include "base/context.h"
#include "nodehost/agent_api.h"
#include "support/http_test_server.h"

namespace halvirvpn::nodehost {
namespace {

using testing::HttpTestExchange;
using testing::HttpTestRequest;
using testing::HttpTestServer;

// Has no trailing slash, so that the tests can append their own endings.
std::string base(const HttpTestServer& server, std::string_view host = "127.0.0.1") {
  return "http://" + std::string(host) + ":" + std::to_string(server.port());
}

// A body makes the request a POST, no body a GET. Without `into` the reader stays empty and the
// content of a successful reply is not examined.
AgentOutcome call(std::string_view url, std::optional<base::json::Json> body = std::nullopt,
                  base::SecretJson* into = nullptr) {
  AgentReplyReader reader;
  // Returning false rejects the reply, so valid JSON that is not an object, such as [1], ends as
  // "invalid agent JSON".
  if (into) reader = [into](const base::SecretJson& json) {
    *into = json;
    return json.is_object();
  };
  return agentAPIRequest(base::Context::background(), url, "agent-tok", body ? "POST" : "GET", "/v1/agent/peers",
                         body, reader);
}

TEST(AgentRequest, UrlRules) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestExchange& ex) { ex.respond(200, "{}"); });
  const std::string port = std::to_string(server.port());
  // Plain HTTP is accepted for loopback hosts, in any letter case. Trailing slashes and an empty
  // query are tolerated, while "?a=1" below is not.
  for (const std::string& url : {base(server), base(server, "localhost"), base(server, "LocalHost"),
                                 base(server) + "/", base(server) + "//", base(server) + "?"}) {
    const AgentOutcome outcome = call(url);
    EXPECT_TRUE(outcome.result.ok()) << url << ": " << outcome.result.error().message();
    EXPECT_EQ(outcome.status, 200) << url;
  }
  struct Case {
    std::string url, message;
  };
  for (const Case& c : {Case{"http://192.0.2.10:" + port, "control service requires HTTPS"},
                        Case{"http://localhost.example:" + port, "control service requires HTTPS"},
                        Case{"ftp://127.0.0.1:" + port, "control service requires HTTPS"},
                        Case{base(server) + "?a=1", "invalid control service URL"},
                        Case{base(server) + "#top", "invalid control service URL"},
                        Case{"http://user@127.0.0.1:" + port, "invalid control service URL"},
                        Case{"not a url", "invalid control service URL"}}) {
    const AgentOutcome outcome = call(c.url);
    ASSERT_FALSE(outcome.result.ok()) << c.url;
    EXPECT_EQ(outcome.result.error().message(), c.message) << c.url;
    // Status 0 means that no HTTP reply was received.
    EXPECT_EQ(outcome.status, 0);
  }
  // Exactly the six accepted URLs reached the server; the refused ones sent nothing, and so no
  // token.
  EXPECT_EQ(server.requests().size(), 6u);
}

TEST(AgentRequest, SendsTheCredentialAndJsonBodyToOnePath) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestExchange& ex) { ex.respond(204); });
  // The base URL ends in a slash, yet the target below must not begin with two. The keys are given
  // as b, a and are sent sorted, with < and > escaped.
  ASSERT_TRUE(call(base(server) + "/", base::json::Json{{"b", 1}, {"a", "<x>"}}).result.ok());
  const HttpTestRequest r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/agent/peers");
  EXPECT_EQ(r.header("authorization"), "Bearer agent-tok");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"a":"\u003cx\u003e","b":1})");
}

TEST(AgentRequest, Replies) {
  // Used to hit the size limit exactly: "{}" plus substr(2) is 1048576 bytes and passes, while
  // substr(1) makes it one byte longer and fails.
  const std::string mib(1 << 20, ' ');
  struct Case {
    int status;
    std::string body;
    bool read;
    std::string message;  // empty: success
  };
  for (const Case& c : {
           Case{204, "", true, ""},
           Case{200, "{}" + mib.substr(2), true, ""},
           Case{200, "{}" + mib.substr(1), true, "invalid agent response"},
           Case{200, "[1]", true, "invalid agent JSON"},
           Case{200, "{", true, "invalid agent JSON"},
           Case{200, "not json", false, ""},
           Case{403, "{}", true, "control service returned HTTP 403"},
           Case{302, "", true, "control service returned HTTP 302"},
           Case{500, "", false, "control service returned HTTP 500"},
       }) {
    // A new server for each case, so the request count below belongs to that case alone.
    HttpTestServer server([&](const HttpTestRequest&, HttpTestExchange& ex) {
      // The redirect points back to this same server, where following it would show up as a second
      // request.
      ex.respond(c.status, c.body, c.status == 302 ? std::vector<std::pair<std::string, std::string>>{{"Location", "/"}}
                                                   : std::vector<std::pair<std::string, std::string>>{});
    });
    base::SecretJson into;
    const AgentOutcome outcome = call(base(server), std::nullopt, c.read ? &into : nullptr);
    EXPECT_EQ(outcome.status, c.status);
    if (c.message.empty()) {
      EXPECT_TRUE(outcome.result.ok()) << c.status << ": " << outcome.result.error().message();
    } else {
      ASSERT_FALSE(outcome.result.ok()) << c.status << " " << c.body.size();
      EXPECT_EQ(outcome.result.error().message(), c.message);
    }
    EXPECT_EQ(server.requests().size(), 1u) << "redirects are not followed";
  }
}

}  // namespace
}  // namespace halvirvpn::nodehost
