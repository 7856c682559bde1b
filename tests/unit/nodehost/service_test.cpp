#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "nodehost/service.h"
#include "support/base_temp_env.h"
#include "support/http_test_server.h"

namespace halvirvpn::nodehost {
namespace {

using testing::HttpTestExchange;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::TempDir;

// The whole node against a scripted control service whose second peer list
// refuses the node's credential. Its state file cannot be saved: the first
// poll still runs the node and says why in its event.
TEST(Service, FailedSaveIsShownAndARefusedCredentialEndsTheNode) {
  TempDir dir;
  std::ofstream(dir / "file") << "not a folder";
  const std::string statePath = dir / "file/state.json";
  std::mutex mu;
  int peerLists = 0;
  HttpTestServer server([&](const HttpTestRequest& r, HttpTestExchange& ex) {
    std::lock_guard lock(mu);
    if (r.target != "/v1/agent/peers")
      ex.respond(200, "{}");
    else if (++peerLists > 1)
      ex.respond(401, "{}");
    else
      ex.respond(200, R"({"preshared_key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","peers":[]})");
  });

  NodeHostState state;
  state.ControlURL = "http://127.0.0.1:" + std::to_string(server.port());
  state.AgentToken = "agent";
  state.NodeID = "exit-1";
  state.Subnet = "10.244.0.0/24";
  state.PrivateKey = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";
  state.Generation = "host-0";
  state.Sequence = 3;  // reported before: every poll reports and saves
  NodeForwardPolicy policy;
  policy.allowTarget = [](const base::IpAddress&) { return false; };

  // No grace: a refusal taken for an outage would end the node at once, but
  // with another error.
  std::ostringstream out;
  const base::Status served = serveUserspaceNode(base::Context::background(), statePath, state,
                                                 std::chrono::milliseconds(10), std::chrono::nanoseconds(0), out, policy);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.error().kind(), base::Error::Kind::CredentialRefused);
  EXPECT_EQ(served.error().message(), "control service revoked node credentials");

  const std::string saveFailure = saveNodeHostState(statePath, state).error().message();
  std::istringstream lines(out.str());
  std::string first, more;
  ASSERT_TRUE(std::getline(lines, first));
  const auto event = base::json::parse(first);
  ASSERT_TRUE(event.ok()) << first;
  EXPECT_EQ(event.value()["state"], "running") << first;
  EXPECT_EQ(event.value()["message"], saveFailure) << first;
  EXPECT_FALSE(std::getline(lines, more)) << more;  // the refused poll ends the node without an event
  EXPECT_EQ(state.Sequence, 5u);
}

}  // namespace
}  // namespace halvirvpn::nodehost
