/*
 * Checks the address types, which read text strictly and return an empty result for anything else.
 * Single IPv4 addresses come first, then prefixes built on them, then addresses of either family,
 * then an address with a port.
 */
#include "base/address.h"

#include <gtest/gtest.h>

namespace halvirvpn::base {
namespace {

TEST(Ipv4Address, StrictDottedQuad) {
  auto a = Ipv4Address::parse("1.2.3.4");
  ASSERT_TRUE(a);
  // The first number is the highest byte, whatever the byte order of the machine.
  EXPECT_EQ(a->value(), 0x01020304u);
  EXPECT_EQ(a->toString(), "1.2.3.4");
  EXPECT_EQ(Ipv4Address::parse("255.255.255.255")->value(), 0xffffffffu);
  EXPECT_TRUE(Ipv4Address::parse("0.0.0.0"));
  // Leading zeros are refused because some readers take them as octal.
  for (auto bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.04", "1.2.3.-4", "1..3.4", " 1.2.3.4",
                   "1.2.3.4 ", "0x1.2.3.4", "1.2.3.4/8"}) {
    EXPECT_FALSE(Ipv4Address::parse(bad)) << bad;
  }
}

TEST(Ipv4Prefix, ParseAndContain) {
  auto p = Ipv4Prefix::parse("100.64.1.2/10");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->toString(), "100.64.1.2/10");
  EXPECT_EQ(p->network().toString(), "100.64.0.0");
  EXPECT_TRUE(p->contains(*Ipv4Address::parse("100.127.255.255")));
  EXPECT_FALSE(p->contains(*Ipv4Address::parse("100.128.0.0")));
  // A /0 must match any address. It is an edge case because shifting a 32-bit value by 32 is
  // undefined.
  EXPECT_TRUE(Ipv4Prefix::parse("0.0.0.0/0")->contains(Ipv4Address(0xdeadbeef)));
  for (auto bad : {"1.2.3.4", "1.2.3.4/33", "1.2.3.4/", "1.2.3.4/08", "1.2.3/8"}) EXPECT_FALSE(Ipv4Prefix::parse(bad)) << bad;
}

TEST(IpAddress, FamiliesAndLoopback) {
  struct Case {
    std::string_view text;
    bool v4, loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},   {"127.255.1.2", true, true}, {"10.0.0.1", true, false},
      {"::1", false, true},        {"::", false, false},        {"0:0:0:0:0:0:0:1", false, true},
      {"fe80::1:2", false, false}, {"::ffff:127.0.0.1", false, false}, {"2001:db8::8a2e:370:7334", false, false},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->isV4, c.v4) << c.text;
    EXPECT_EQ(a->isLoopback(), c.loopback) << c.text;
  }
  // The dotted part fills the last four of the sixteen bytes.
  EXPECT_EQ(IpAddress::parse("::ffff:1.2.3.4")->v6[15], 4);
  for (auto bad : {"localhost", "1:2:3:4:5:6:7:8:9", "1::2::3", ":::", "12345::", "1:2:3:4:5:6:7", "::1.2.3", "1.2.3.4::", "[::1]"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
}

TEST(Ipv4Endpoint, Parse) {
  auto e = Ipv4Endpoint::parse("240.0.0.2:51820");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, 51820);
  EXPECT_EQ(e->toString(), "240.0.0.2:51820");
  // Ports end at 65535, and host names are not looked up.
  for (auto bad : {"240.0.0.2", "240.0.0.2:", "240.0.0.2:65536", "host:1", "[::1]:1", "1.2.3.4:x"}) {
    EXPECT_FALSE(Ipv4Endpoint::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvirvpn::base
