#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/actions.h"
#include "support/base_temp_env.h"
#include "support/http_test_server.h"
#include "support/standard_input.h"
#include "support/freed_memory_watch.h"

namespace halvirvpn::account {
namespace {

using testing::FreedMemoryWatch;
using testing::HttpTestExchange;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::ScopedEnv;
using testing::StandardInput;
using testing::TempDir;

// Long enough to live on the heap; the watch looks for their first 12 bytes,
// so a piece of one that a growing buffer left behind counts too.
const std::string kPassword = "pw-5c2e8f1b-sign-in-password";
const std::string kNewUserPassword = "pw-0d94a7c3-new-user-password";
const std::string kToken = "tk-9a7d3e60-session-token-text";

std::string_view piece(const std::string& secret) { return std::string_view(secret).substr(0, 12); }

TEST(SecretCopies, TheWatchSeesAnOrdinaryCopy) {
  FreedMemoryWatch watch({piece(kPassword), piece(kToken)});
  { std::string copy = kToken + " in ordinary memory"; }
  EXPECT_EQ(watch.found(), std::vector<std::string>{std::string(piece(kToken))});
}

// Signing in, an administrator's call carrying a new user's password and a
// signed-in call, with every block this thread frees searched: the reader of
// standard input, the request bodies, the HTTP exchange both ways, the reply
// reader and the profile's writer and reader keep the secrets only in wiping
// memory.
TEST(SecretCopies, SigningInAndSignedInCallsLeaveNoCopyOfAPasswordOrTheToken) {
  HttpTestServer server([](const HttpTestRequest& r, HttpTestExchange& ex) {
    if (r.target == "/v1/login") {
      ex.respond(200, R"({"token":")" + kToken + R"(","expires":"never"})");
    } else {
      ex.respond(200, R"({"ok":true})");
    }
  });
  TempDir dir;
  ScopedEnv dataHome("XDG_DATA_HOME", dir.path());  // the seal key on Linux
  AccountOptions options;
  options.profilePath = dir / "profile.json";
  options.serverURL = server.url();
  options.username = "alice";
  AccountProfile profile;
  const auto ctx = base::Context::background();
  // The test's own copies are made before the watch starts.
  const std::optional<std::string> loginInput = kPassword + "\n", newUserInput = kNewUserPassword + "\n";
  {
    FreedMemoryWatch watch({piece(kPassword), piece(kNewUserPassword), piece(kToken)});
    {
      StandardInput input(loginInput);
      auto login = accountAction(ctx, "login", profile, options);
      ASSERT_TRUE(login.ok()) << login.error().message();
    }
    {
      StandardInput input(newUserInput);
      options.username = "bob";
      auto created = accountAction(ctx, "create-user", profile, options);
      ASSERT_TRUE(created.ok()) << created.error().message();
    }
    auto session = accountAction(ctx, "session", profile, options);
    ASSERT_TRUE(session.ok()) << session.error().message();
    auto stored = loadAccountProfile(options.profilePath);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
  }

  // The secrets did travel.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].body.find(kPassword), std::string::npos);
  EXPECT_NE(requests[1].body.find(kNewUserPassword), std::string::npos);
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + kToken);
}

}  // namespace
}  // namespace halvirvpn::account
