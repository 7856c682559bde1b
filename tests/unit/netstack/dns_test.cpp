#include "netstack/dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>

#include "netstack/stack.h"
#include "netstack/wire/bytes.h"
#include "test_peer.h"
#include "test_wire.h"

namespace halvirvpn::netstack {
namespace {

std::vector<std::byte> hex(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

TEST(DnsQuery, EncodesOneRecursiveAQuestion) {
  auto query = dns::encodeQuery(0xbeef, "ab.c.");
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(*query, hex({0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1}));

  for (const std::string& name : std::vector<std::string>{"", ".", "a..b", ".a", std::string(64, 'x') + ".com", std::string(254, 'x')}) {
    EXPECT_FALSE(dns::encodeQuery(1, name).ok()) << name;
  }
  EXPECT_TRUE(dns::encodeQuery(1, std::string(63, 'x') + ".com").ok());
}

TEST(DnsReply, ReadsAddressesAndFailures) {
  auto query = *dns::encodeQuery(7, "www.example.com");
  // An alias to a name compressed against the question, then its address.
  auto aliased = testing::dnsReply(query, 0, 2,
                       {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 16,  // CNAME -> example.com
                        0xc0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 7});
  auto answer = dns::parseReply(aliased, 7);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, dns::Answer::Kind::Addresses);
  EXPECT_EQ(answer->addresses, std::vector{base::Ipv4Address(240, 0, 0, 7)});

  EXPECT_EQ(dns::parseReply(testing::dnsReply(query, 3, 0, {}), 7)->kind, dns::Answer::Kind::NoSuchHost);
  EXPECT_EQ(dns::parseReply(testing::dnsReply(query, 2, 0, {}), 7)->kind, dns::Answer::Kind::ServerFailure);
  EXPECT_TRUE(dns::parseReply(testing::dnsReply(query, 0, 0, {}), 7)->addresses.empty());

  // Not an answer to this query: the resolver keeps waiting.
  EXPECT_FALSE(dns::parseReply(aliased, 8)) << "other id";
  EXPECT_FALSE(dns::parseReply(query, 7)) << "a query, not a reply";
  auto cut = aliased;
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(dns::parseReply(cut, 7)) << "address cut short";
  auto badLabel = testing::dnsReply(query, 0, 1, {0x80, 0});
  EXPECT_FALSE(dns::parseReply(badLabel, 7)) << "reserved label type";
}

class DnsResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack_.createNic(1, link_).ok());
    ASSERT_TRUE(stack_.addAddress(1, base::Ipv4Address(10, 0, 0, 2), 32).ok());
    stack_.setRouteTable({{base::Ipv4Prefix{base::Ipv4Address(), 0}, 1}});
  }

  std::shared_ptr<LinkEndpoint> link_ = std::make_shared<LinkEndpoint>(LinkEndpoint::kDefaultQueueCapacity, 1280);
  Stack stack_;
  static constexpr base::Ipv4Address kServer{240, 0, 0, 53};
};

TEST_F(DnsResolveTest, RetriesUntilAnswered) {
  testing::PeerStack peer(1);
  testing::Wire wire(link_, peer.link);
  auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(30));
  auto addresses = dns::resolve(ctx, stack_, kServer, "known.test");
  ASSERT_TRUE(addresses.ok()) << addresses.error().message();
  EXPECT_EQ(*addresses, std::vector{base::Ipv4Address(240, 0, 0, 7)});
  EXPECT_EQ(peer.dnsQueries(), 2);
}

TEST_F(DnsResolveTest, UnknownNameAndCancellationGiveClearErrors) {
  {
    testing::PeerStack peer(0);
    testing::Wire wire(link_, peer.link);
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(30));
    auto missing = dns::resolve(ctx, stack_, kServer, "missing.test");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "lookup missing.test: no such host");
  }

  // Nothing on the link answers: cancellation ends the wait.
  auto silent = base::Context::withCancel(base::Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    silent->cancel();
  });
  auto canceled = dns::resolve(silent, stack_, kServer, "known.test");
  canceller.join();
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().message(), "lookup known.test: canceled");
}

}  // namespace
}  // namespace halvirvpn::netstack
