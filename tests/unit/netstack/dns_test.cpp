/*
 * Covers the DNS client in three layers: the bytes of a query, the reading of a reply, and a whole
 * lookup over the network stack. The reply tests build raw messages from an encoded query plus
 * hand-written records. They separate a reply that answers the query, perhaps with no address,
 * from one that must be ignored so that the resolver goes on waiting. The lookup tests connect the
 * stack to a peer that plays the server, or to nothing.
 */
#include "netstack/dns.h"

#include <gtest/gtest.h>

#include <list>

#include "netstack/stack.h"
#include "netstack/wire/bytes.h"
#include "test_peer.h"
#include "test_wire.h"
#ifdef __linux__
#include "support/blocked_thread.h"
#endif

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
  // In order: the id, flags with just recursion desired set, a count of one question and three
  // zero counts, then the name as length-prefixed labels ended by a zero, type A and class IN. The
  // trailing dot of "ab.c." adds no label.
  EXPECT_EQ(*query, hex({0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1}));

  // Refused are names with no label or an empty one, a label of 64 bytes and a name of 254. A
  // 63-byte label is the longest DNS allows, so it passes below.
  for (const std::string& name : std::vector<std::string>{"", ".", "a..b", ".a", std::string(64, 'x') + ".com", std::string(254, 'x')}) {
    EXPECT_FALSE(dns::encodeQuery(1, name).ok()) << name;
  }
  EXPECT_TRUE(dns::encodeQuery(1, std::string(63, 'x') + ".com").ok());
}

constexpr std::string_view kName = "www.example.com";

TEST(DnsReply, ReadsAddressesAndFailures) {
  auto query = *dns::encodeQuery(7, kName);
  // An alias to a name compressed against the question, then its address.
  auto aliased = testing::dnsReply(query, 0, 2,
                       {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 16,  // CNAME -> example.com
                        0xc0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 7});
  auto answer = dns::parseReply(aliased, 7, kName);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, dns::Answer::Kind::Addresses);
  EXPECT_EQ(answer->addresses, std::vector{base::Ipv4Address(240, 0, 0, 7)});

  // Response code 3 means the name does not exist and 2 that the server failed. Both are answers
  // and end the wait, as does a reply with no records, which gives an empty list.
  EXPECT_EQ(dns::parseReply(testing::dnsReply(query, 3, 0, {}), 7, kName)->kind, dns::Answer::Kind::NoSuchHost);
  EXPECT_EQ(dns::parseReply(testing::dnsReply(query, 2, 0, {}), 7, kName)->kind, dns::Answer::Kind::ServerFailure);
  EXPECT_TRUE(dns::parseReply(testing::dnsReply(query, 0, 0, {}), 7, kName)->addresses.empty());

  // Not an answer to this query: the resolver keeps waiting.
  EXPECT_FALSE(dns::parseReply(aliased, 8, kName)) << "other id";
  EXPECT_FALSE(dns::parseReply(query, 7, kName)) << "a query, not a reply";
  auto cut = aliased;
  // The last record still announces 4 address bytes but 3 remain, so the whole reply is dropped,
  // not just that record.
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(dns::parseReply(cut, 7, kName)) << "address cut short";
  // The top two bits of a label byte are 00 for a length and 11 for a pointer; 0x80 has 10, which
  // is neither.
  auto badLabel = testing::dnsReply(query, 0, 1, {0x80, 0});
  EXPECT_FALSE(dns::parseReply(badLabel, 7, kName)) << "reserved label type";
}

// The query for www.example.com puts "www" at offset 12, "example.com" at 16
// and its first answer at 33.
TEST(DnsReply, TakesOnlyAddressesOfTheQueriedNameAndItsAliases) {
  using Addresses = std::vector<base::Ipv4Address>;
  const auto query = *dns::encodeQuery(7, kName);
  // Overwrites one byte of the question. Offset 30 is the low byte of its type, where 28 means
  // AAAA, and offset 32 the low byte of its class, where 3 means CH.
  const auto withQuestion = [](std::vector<std::byte> reply, std::size_t offset, int value) {
    reply[offset] = std::byte(value);
    return reply;
  };
  auto noQuestion = testing::dnsReply(query, 3, 0, {});
  // Cuts the message to its 12-byte header, then clears the question count in byte 5 so that the
  // header agrees with what is left.
  noQuestion.resize(12);
  noQuestion[5] = std::byte(0);
  const base::Ipv4Address ours(240, 0, 0, 7);

  const struct {
    const char* label;
    std::vector<std::byte> reply;
    std::optional<Addresses> addresses;  // nullopt: not an answer to the query
  } cases[] = {
      {"address of another owner beside ours",
       testing::dnsReply(query, 0, 2,
                         {4, 'e', 'v', 'i', 'l', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 66,
                          0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 7}),
       Addresses{ours}},
      {"owner in other letter case",
       testing::dnsReply(query, 0, 1,
                         {3, 'W', 'w', 'W', 7, 'E', 'X', 'a', 'm', 'p', 'l', 'e', 3, 'C', 'O', 'M', 0, 0, 1, 0, 1, 0,
                          0, 0, 60, 0, 4, 240, 0, 0, 7}),
       Addresses{ours}},
      {"question echoed in other letter case", testing::dnsReply(*dns::encodeQuery(7, "WWW.Example.COM."), 0, 1,
                                                                 {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 7}),
       Addresses{ours}},
      {"address of the alias target, listed before the alias",
       testing::dnsReply(query, 0, 2,
                         {0xc0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 7,  //
                          0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 16}),
       Addresses{ours}},
      {"address of a name no alias leads to",
       testing::dnsReply(query, 0, 1, {0xc0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 66}), Addresses{}},
      {"alias of another owner",
       testing::dnsReply(query, 0, 2,
                         {0xc0, 16, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'x', 0xc0, 16,  // example.com -> x.example.com
                          0xc0, 45, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 66}),
       Addresses{}},
      {"another question", testing::dnsReply(*dns::encodeQuery(7, "evil.test"), 0, 1,
                                            {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 66}),
       std::nullopt},
      {"no such host for another question", testing::dnsReply(*dns::encodeQuery(7, "evil.test"), 3, 0, {}),
       std::nullopt},
      {"no question", noQuestion, std::nullopt},
      {"question for AAAA", withQuestion(testing::dnsReply(query, 0, 0, {}), 30, 28), std::nullopt},
      {"question in class CH", withQuestion(testing::dnsReply(query, 0, 0, {}), 32, 3), std::nullopt},
      {"owner pointing at itself",
       testing::dnsReply(query, 0, 1, {0xc0, 33, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 66}), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = dns::parseReply(c.reply, 7, kName);
    ASSERT_EQ(answer.has_value(), c.addresses.has_value()) << c.label;
    if (answer) {
      EXPECT_EQ(answer->addresses, *c.addresses) << c.label;
    }
  }
}

class DnsResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack_.createNic(1, link_).ok());
    ASSERT_TRUE(stack_.addAddress(1, base::Ipv4Address(10, 0, 0, 2), 32).ok());
    // The NIC's own prefix is a /32 and does not cover the server, so this default route is what
    // lets queries leave through NIC 1.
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
  // The second query shows that resolve asks again when its first one brings no answer, instead of
  // waiting out the context.
  EXPECT_EQ(peer.dnsQueries(), 2);
}

TEST_F(DnsResolveTest, UnknownNameAndCancellationGiveClearErrors) {
  {
    // The inner scope ends the peer and its wire before the cancellation part, which needs a link
    // where nothing answers.
    testing::PeerStack peer(0);
    testing::Wire wire(link_, peer.link);
    auto ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(30));
    auto missing = dns::resolve(ctx, stack_, kServer, "missing.test");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "lookup missing.test: no such host");
  }

#ifdef __linux__  // sees the blocked thread in /proc
  // Nothing on the link answers: cancellation ends the wait.
  auto silent = base::Context::withCancel(base::Context::background());
  halvirvpn::testing::BlockingCall<std::string> resolving([&] {
    auto addresses = dns::resolve(silent, stack_, kServer, "known.test");
    return addresses.ok() ? std::string("resolved") : addresses.error().message();
  });
  // Cancelling before the lookup waits would test a call that starts out canceled, not the waking
  // of one already blocked.
  resolving.waitUntilBlocked();
  silent->cancel();
  EXPECT_EQ(resolving.get(), "lookup known.test: canceled");
#endif
}

}  // namespace
}  // namespace halvirvpn::netstack
