/*
 * Drives single polls of a node against a scripted control service and a fake engine, and checks
 * the engine text read and written. A poll reads the engine's counters, reports them if there are
 * some or a report was sent before, then fetches the peer list and sets it on the engine. The
 * answer to the report moves the sequence or generation in the shared state, which is saved to
 * file. Tests look at the requests sent, the tables applied and the state left behind.
 */
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "nodehost/node_state.h"
#include "nodehost/peer_sync.h"
#include "support/base_temp_env.h"
#include "support/http_test_server.h"

namespace halvirvpn::nodehost {
namespace {

using testing::HttpTestExchange;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::ScopedEnv;
using testing::TempDir;

// Two client keys as WireGuard key text and as the engine writes them.
const std::string kKeyA = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKeyB = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kPsk = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";

// Gives the engine's form of a key: 32 equal bytes make 64 digits. The expected results pair
// hexOf(1) with kKeyA and hexOf(2) with kKeyB, so these must change together.
std::string hexOf(std::uint8_t byte) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += fmt::format("{:02x}", byte);
  return out;
}

// An engine that answers get() with a script and records every set().
class FakeEngine final : public engine::WireGuardEngine {
 public:
  std::string config;
  bool refuse = false;
  std::vector<std::string> applied;

  base::Status set(std::string_view text) override {
    // The empty table gets through even when refusing, so a poll that cleared the peers after a
    // refused table would show up in applied.
    if (refuse && text != kEmptyPeerTable) return base::makeError("refused");
    applied.emplace_back(text);
    return base::Status::success();
  }
  base::Status up() override { return base::Status::success(); }
  base::Result<std::string> get() override { return config; }
  void close() override {}
};

TEST(EngineText, CountersAndListenPort) {
  FakeEngine engine;
  engine.config = "private_key=" + hexOf(9) + "\nlisten_port=40000\r\n" +
                  "public_key=" + hexOf(1) + "\nrx_bytes=10\ntx_bytes= 20 \n" +
                  "public_key=zz\nrx_bytes=99\n" +                       // not a key: its counters are skipped
                  "public_key=" + hexOf(2) + "\r\ntx_bytes=5\nrx_bytes=x\n" +  // no rx for B
                  "listen_port=1\n";
  const PeerCounters counters = readWireGuardPeerCounters(engine);
  // B has tx_bytes but an unreadable rx_bytes, so it appears in one map only: a bad value drops
  // that counter, not the peer. The padded " 20 " still reads as 20.
  EXPECT_EQ(counters.rx, (std::map<std::string, std::uint64_t>{{kKeyA, 10}}));
  EXPECT_EQ(counters.tx, (std::map<std::string, std::uint64_t>{{kKeyA, 20}, {kKeyB, 5}}));
  // The listen_port=1 after the peers does not replace the 40000 given before them.
  EXPECT_EQ(readWireGuardListenPort(engine).value(), 40000);
  engine.config = "public_key=" + hexOf(1) + "\n";
  EXPECT_EQ(readWireGuardListenPort(engine).error().message(), "listen_port not found");
}

TEST(PeerTableText, KeepsOnlyClientsInsideTheSubnet) {
  const auto prefix = *base::Ipv4Prefix::parse("10.8.0.0/24");
  const base::Ipv4Address gateway(10, 8, 0, 1);
  const PeerTable table = buildPeerTable("ab", {{kKeyA, "10.8.0.2"},
                                                {kKeyB, "10.8.0.1"},         // the gateway
                                                {kKeyB, "10.8.1.2"},         // outside
                                                {kKeyB, "::ffff:10.8.0.3"},  // not plain IPv4
                                                {"bad key", "10.8.0.4"},
                                                {kKeyB, "10.8.0.255"}},
                                         prefix, gateway);
  EXPECT_EQ(table.count, 2);
  EXPECT_EQ(std::string_view(table.text), "replace_peers=true\n"
                        "public_key=" + hexOf(1) + "\npreshared_key=ab\nreplace_allowed_ips=true\nallowed_ip=10.8.0.2/32\n"
                        "public_key=" + hexOf(2) + "\npreshared_key=ab\nreplace_allowed_ips=true\nallowed_ip=10.8.0.255/32\n");
}

// One poll against a scripted agent API.
class Sync : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv dataHome_{"XDG_DATA_HOME", dir_ / "data"};
  std::mutex mu_;
  int trafficStatus_ = 200;
  int peersStatus_ = 200;
  std::string peersBody_ = R"({"preshared_key":")" + kPsk + R"(","peers":[{"public_key":")" + kKeyA +
                           R"(","local_ipv4":"10.8.0.2"}]})";
  // Declared after the fields its handler reads, so they exist before the first request and
  // outlive the server. Any target but the traffic report gets the peer list answer.
  HttpTestServer server_{[this](const HttpTestRequest& r, HttpTestExchange& ex) {
    std::lock_guard lock(mu_);
    if (r.target == "/v1/agent/traffic") {
      ex.respond(trafficStatus_, "{}");
    } else {
      ex.respond(peersStatus_, peersBody_);
    }
  }};
  FakeEngine engine_;
  NodeHostState state_;
  std::string path_ = dir_ / "state.json";

  void SetUp() override {
    state_.ControlURL = "http://127.0.0.1:" + std::to_string(server_.port());
    state_.AgentToken = "agent";
    state_.Generation = "host-0";
  }
  // Builds a new PeerSync each time, so anything one poll leaves for the next is in state_, the
  // state file or the engine, not in the object.
  SyncResult poll() {
    PeerSync sync(engine_, state_, path_, base::Context::background(), *base::Ipv4Prefix::parse("10.8.0.0/24"),
                  base::Ipv4Address(10, 8, 0, 1));
    return sync.run();
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

TEST_F(Sync, QuietNodeSendsNoReportUntilItHasReportedOnce) {
  const SyncResult result = poll();
  ASSERT_TRUE(result.status.ok()) << result.status.error().message();
  EXPECT_EQ(result.peerCount, 1);
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /v1/agent/peers"});
  EXPECT_NE(engine_.applied.back().find("allowed_ip=10.8.0.2/32"), std::string::npos);

  state_.Sequence = 4;
  ASSERT_TRUE(poll().status.ok());
  // Index 0 is the first poll's peers request; the second poll sends its report before asking for
  // peers, so the report is at 1.
  const HttpTestRequest report = server_.requests().at(1);
  EXPECT_EQ(report.target, "/v1/agent/traffic");
  EXPECT_EQ(report.body, R"({"generation":"host-0","peers":[],"sequence":5})");
  EXPECT_EQ(state_.Sequence, 5u);
  EXPECT_EQ(loadNodeHostState(path_).value().Sequence, 5u);
}

TEST_F(Sync, ReportsCountersAndTotals) {
  // B has only tx_bytes: it counts in the sent total, 7 + 3 = 10, but is not listed in the report.
  // With counters present, the first report goes out from Sequence 0 and carries 1.
  engine_.config = "public_key=" + hexOf(1) + "\nrx_bytes=100\ntx_bytes=7\npublic_key=" + hexOf(2) + "\ntx_bytes=3\n";
  const SyncResult result = poll();
  ASSERT_TRUE(result.status.ok());
  EXPECT_EQ(result.receivedTotal, 100u);
  EXPECT_EQ(result.sentTotal, 10u);
  EXPECT_EQ(server_.requests().at(0).body, R"({"generation":"host-0","peers":[{"public_key":")" + kKeyA +
                                               R"(","received_bytes":100,"sent_bytes":7}],"sequence":1})");
}

TEST_F(Sync, ConflictStartsANewGenerationAndOtherFailuresKeepTheSequence) {
  state_.Sequence = 9;
  trafficStatus_ = 500;
  // A failed report does not fail the poll; the sequence stays at 9, so the number 10 is not used
  // up.
  ASSERT_TRUE(poll().status.ok());
  EXPECT_EQ(state_.Sequence, 9u);
  EXPECT_EQ(state_.Generation, "host-0");

  // On a 409 the count restarts at 0 under a new generation, which is saved within the same poll,
  // so a restart does not bring the old one back.
  trafficStatus_ = 409;
  ASSERT_TRUE(poll().status.ok());
  EXPECT_EQ(state_.Sequence, 0u);
  EXPECT_NE(state_.Generation, "host-0");
  EXPECT_EQ(loadNodeHostState(path_).value().Generation, state_.Generation);
}

TEST_F(Sync, Failures) {
  struct Case {
    int trafficStatus, peersStatus;
    std::string peersBody;
    bool engineRefuses;
    std::string message;
    // tableEmptied: the poll set kEmptyPeerTable and nothing else. totalsKept: the result still
    // holds the 8 bytes read from the engine, not 0.
    bool tableEmptied, totalsKept;
    base::Error::Kind kind = base::Error::Kind::Other;
  };
  constexpr auto kRefused = base::Error::Kind::CredentialRefused;
  const std::string goodPeers = peersBody_;
  // A 401 or 403 from either request cuts all clients off by emptying the table. A server error,
  // bad JSON, a bad preshared key or a refusing engine leaves the present table alone, so an
  // outage does not disconnect clients.
  for (const Case& c : {
           Case{401, 200, goodPeers, false, "control service rejected node credentials", true, false, kRefused},
           Case{403, 200, goodPeers, false, "control service rejected node credentials", true, false, kRefused},
           Case{200, 401, goodPeers, false, "control service revoked node credentials", true, false, kRefused},
           Case{200, 403, goodPeers, false, "control service revoked node credentials", true, false, kRefused},
           Case{200, 500, goodPeers, false, "control service returned HTTP 500", false, true},
           Case{200, 200, R"({"peers":{}})", false, "invalid agent JSON", false, true},
           Case{200, 200, R"({"preshared_key":"short"})", false, "control service returned an invalid preshared key",
                false, true},
           Case{200, 200, goodPeers, true, "could not apply WireGuard peer table", false, true},
       }) {
    {
      std::lock_guard lock(mu_);
      trafficStatus_ = c.trafficStatus;
      peersStatus_ = c.peersStatus;
      peersBody_ = c.peersBody;
    }
    engine_.refuse = c.engineRefuses;
    engine_.applied.clear();
    engine_.config = "public_key=" + hexOf(1) + "\nrx_bytes=8\n";
    const SyncResult result = poll();
    ASSERT_FALSE(result.status.ok()) << c.message;
    EXPECT_EQ(result.status.error().message(), c.message);
    EXPECT_EQ(result.status.error().kind(), c.kind) << c.message;
    EXPECT_EQ(result.peerCount, 0);
    EXPECT_EQ(result.receivedTotal, c.totalsKept ? 8u : 0u) << c.message;
    EXPECT_EQ(engine_.applied, c.tableEmptied ? std::vector<std::string>{std::string(kEmptyPeerTable)}
                                              : std::vector<std::string>{})
        << c.message;
  }
}

// A state file that cannot be saved does not stop the poll: the report
// counts, and the failure is handed on to be shown.
TEST_F(Sync, FailedSaveIsReportedAndThePollGoesOn) {
  std::ofstream(dir_ / "file") << "not a folder";
  path_ = dir_ / "file/state.json";
  state_.Sequence = 4;
  const SyncResult result = poll();
  ASSERT_TRUE(result.status.ok()) << result.status.error().message();
  EXPECT_EQ(result.peerCount, 1);
  EXPECT_EQ(state_.Sequence, 5u);
  ASSERT_FALSE(result.saved.ok());
  // Saving again gives the same error to compare with, so the test needs no platform-specific
  // text.
  EXPECT_EQ(result.saved.error(), saveNodeHostState(path_, state_).error());
}

}  // namespace
}  // namespace halvirvpn::nodehost
