// Streams longer than half the sequence space, and streams that start just
// below its wrap: 64-bit stream positions must follow the 32-bit sequence
// numbers however far the stream runs. On the state machine in virtual time
// (tcb_harness.h), so that even gibibytes run under the sanitizers.
#include <gtest/gtest.h>

#include "tcb_harness.h"

namespace halvirvpn::netstack::tcp {
namespace {

using namespace std::chrono_literals;
using testing::CyclicStream;
using testing::kClientSide;
using testing::kServerSide;
using Harness = testing::TcbHarness;

// Both directions at once until both ends have read everything and the end.
void exchange(Harness& pair, std::uint64_t size) {
  ASSERT_NO_FATAL_FAILURE(pair.open());
  CyclicStream up(pair, kClientSide, size), down(pair, kServerSide, size);
  const bool finished = pair.runUntil([&] {
    up.pump();
    down.pump();
    return up.finished() && down.finished();
  });
  EXPECT_TRUE(finished) << "stalled after " << up.read() << " bytes up, " << down.read() << " down";
  EXPECT_TRUE(up.intact());
  EXPECT_TRUE(down.intact());
}

// Past 2 GiB both ways: one stream wraps at once, the other after 2 GiB,
// where a position computed from a fixed anchor goes wrong. Large segments
// keep the count of steps, and the time under the sanitizers, down.
TEST(TcpSequenceSpace, CarriesMoreThanTwoGibibytesEachWay) {
  testing::HarnessSetup setup;
  setup.clientIsn = 0x7fff0000;
  setup.serverIsn = 0xffff0000;
  setup.segmentBytes = 65000;
  Harness pair(setup);
  exchange(pair, (std::uint64_t(1) << 31) + (std::uint64_t(3) << 20) + 17);
}

struct LinkCase {
  const char* name;
  Seq clientIsn;
  Seq serverIsn;
  FaultRates faults;
  bool sack;
};

class BulkTransfer : public ::testing::TestWithParam<LinkCase> {};

// Handshake, data, losses and SACK blocks that straddle the wrap, and the
// same links away from it.
TEST_P(BulkTransfer, ArrivesIntactBothWays) {
  const LinkCase& c = GetParam();
  testing::HarnessSetup setup;
  setup.clientIsn = c.clientIsn;
  setup.serverIsn = c.serverIsn;
  setup.faults = c.faults;
  setup.client.sack = setup.server.sack = c.sack;
  setup.latency = 5ms;
  Harness pair(setup);
  exchange(pair, 3 << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Links, BulkTransfer,
    ::testing::Values(LinkCase{"wrap_clean", 0xfffff000, 0xffffffff, {}, true},
                      LinkCase{"wrap_lossy_sack", 0xffffffff - 3000, 0xfffffffe, {0.03, 0.02, 0.05, 11}, true},
                      LinkCase{"wrap_lossy_no_sack", 0xffffff00, 0xffff8000, {0.03, 0.02, 0.05, 13}, false},
                      LinkCase{"clean", 1000, 0x12345678, {}, true},
                      LinkCase{"lossy_sack", 1000, 0x12345678, {0.03, 0.02, 0.05, 7}, true},
                      LinkCase{"lossy_no_sack", 1000, 0x12345678, {0.03, 0.02, 0.05, 9}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvirvpn::netstack::tcp
