/*
 * Checks the server side of SOCKS5 byte by byte: greeting, request, replies and the wrapper around
 * UDP datagrams. The two stream readers are driven from tables whose inputs are fed at each piece
 * size and must end in the same Step: Done with its byte count, NeedMore or Failed. Replies are
 * compared with literal bytes, while datagrams are encoded, parsed back and compared.
 */
#include "proxy/socks5.h"

#include <string>

#include <gtest/gtest.h>

#include "support/proxy_feed.h"

namespace halvirvpn::proxy::socks5 {
namespace {

using GreetingStep = Step<Method, NotSocks5>;
using RequestStep = Step<Request, Reply>;

Destination ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return Destination{base::Ipv4Address(a, b, c, d), port};
}

Destination name(std::string host, std::uint16_t port) { return Destination{std::move(host), port}; }

// Writes type 0x03, a length byte, the name and the port with its high byte first: example.org and
// 443 give 0x03, 0x0b, the eleven characters, 0x01, 0xbb. The single length byte limits `host` to
// 255 characters.
std::vector<std::byte> domainField(const std::string& host, std::uint16_t port) {
  return bytes({0x03, int(host.size())}) + bytes(host) + bytes({port >> 8, port & 0xff});
}

TEST(Socks5Greeting, PicksNoAuthenticationOrNone) {
  // The longest greeting, 2 + 255 = 257 bytes, offering every method but 0.
  const std::vector<std::byte> everyOtherMethod = [] {
    auto b = bytes({0x05, 0xff});
    for (int m = 1; m <= 0xff; ++m) b.push_back(std::byte(m));
    return b;
  }();
  // Counting down makes 1 the last method pushed, and that one becomes 0. The acceptable method is
  // thus the final byte, and a reader that gives up early would miss it.
  const std::vector<std::byte> lastOfAll = [] {
    auto b = bytes({0x05, 0xff});
    for (int m = 0xff; m >= 1; --m) b.push_back(std::byte(m));
    b.back() = std::byte(0);
    return b;
  }();
  // The second byte tells how many methods follow, and the answer waits for them all: 0x05, 0x03,
  // 0x00, 0x01 already offers 0 but holds two of three. Answering early would leave the last
  // method to be read as the start of the request. A count of zero is a finished greeting with
  // nothing acceptable.
  const std::pair<std::vector<std::byte>, GreetingStep> cases[] = {
      {bytes({0x05, 0x01, 0x00}), Done<Method>{Method::NoAuthentication, 3}},
      {bytes({0x05, 0x02, 0x02, 0x00}), Done<Method>{Method::NoAuthentication, 4}},
      {bytes({0x05, 0x01, 0x02}), Done<Method>{Method::NoneAcceptable, 3}},
      {bytes({0x05, 0x00}), Done<Method>{Method::NoneAcceptable, 2}},
      {everyOtherMethod, Done<Method>{Method::NoneAcceptable, 257}},
      {lastOfAll, Done<Method>{Method::NoAuthentication, 257}},
      // The request the client sends without waiting stays for the next reader.
      {bytes({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01}), Done<Method>{Method::NoAuthentication, 3}},
      {bytes({0x05, 0x03, 0x00, 0x01}), NeedMore{}},
      {bytes({0x05}), NeedMore{}},
      {bytes({0x04, 0x01, 0x00, 0x50}), Failed<NotSocks5>{}},
      {bytes("GET / HTTP/1.1\r\n"), Failed<NotSocks5>{}},
  };
  for (const auto& [input, expected] : cases) {
    for (std::size_t piece : kPieceSizes) {
      EXPECT_EQ(feedInPieces<GreetingReader>(input, {&piece, 1}), expected) << "case " << &input - &cases[0].first << " piece " << piece;
    }
  }
}

TEST(Socks5Request, TableFedWholeAndInPieces) {
  const std::string longest(255, 'a');
  // Done counts 4 header bytes, the address and 2 port bytes: 10 for IPv4, 4 + 1 + 11 + 2 = 18 for
  // example.org, and 262 for the longest name, which kMaxRequestBytes must equal. Failures need no
  // complete request: 0x05, 0x09 is refused without an address. The name with a NUL is built with
  // its length, 9, or the string would end at "evil".
  const std::pair<std::vector<std::byte>, RequestStep> cases[] = {
      {bytes({0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x00, 0x50}),
       Done<Request>{{Command::Connect, ipv4(10, 0, 0, 1, 80)}, 10}},
      {bytes({0x05, 0x01, 0x00}) + domainField("example.org", 443),
       Done<Request>{{Command::Connect, name("example.org", 443)}, 18}},
      {bytes({0x05, 0x01, 0x00}) + domainField(longest, 65535),
       Done<Request>{{Command::Connect, name(longest, 65535)}, kMaxRequestBytes}},
      {bytes({0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}),
       Done<Request>{{Command::UdpAssociate, ipv4(0, 0, 0, 0, 0)}, 10}},
      // Data sent ahead of the reply is not part of the request.
      {bytes({0x05, 0x01, 0x00, 0x01, 192, 0, 2, 7, 0x1f, 0x90}) + bytes("GET / HTTP/1.1\r\n"),
       Done<Request>{{Command::Connect, ipv4(192, 0, 2, 7, 8080)}, 10}},
      {bytes({0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x00}), NeedMore{}},
      {bytes({0x05, 0x01, 0x00, 0x03, 0x05, 'a', 'b'}), NeedMore{}},
      {bytes({0x05, 0x02, 0x00, 0x01, 10, 0, 0, 1, 0x00, 0x50}), Failed<Reply>{Reply::CommandNotSupported}},
      {bytes({0x05, 0x09}), Failed<Reply>{Reply::CommandNotSupported}},
      {bytes({0x05, 0x01, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       Failed<Reply>{Reply::AddressTypeNotSupported}},
      {bytes({0x05, 0x01, 0x00, 0x02}), Failed<Reply>{Reply::AddressTypeNotSupported}},
      {bytes({0x04, 0x01, 0x00, 0x50}), Failed<Reply>{Reply::GeneralFailure}},
      {bytes({0x05, 0x01, 0x01, 0x01, 10, 0, 0, 1, 0x00, 0x50}), Failed<Reply>{Reply::GeneralFailure}},
      {bytes({0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x50}), Failed<Reply>{Reply::GeneralFailure}},
      {bytes({0x05, 0x01, 0x00}) + domainField(std::string("evil\0.org", 9), 80), Failed<Reply>{Reply::GeneralFailure}},
  };
  for (const auto& [input, expected] : cases) {
    for (std::size_t piece : kPieceSizes) {
      EXPECT_EQ(feedInPieces<RequestReader>(input, {&piece, 1}), expected) << "case " << &input - &cases[0].first << " piece " << piece;
    }
  }
}

TEST(Socks5Reply, EveryCodeWithTheBoundAddress) {
  EXPECT_EQ(encodeMethodSelection(Method::NoAuthentication), bytes({0x05, 0x00}));
  EXPECT_EQ(encodeMethodSelection(Method::NoneAcceptable), bytes({0x05, 0xff}));
  // The cast takes the loop's number as it is, so each Reply must have the value of its code on
  // the wire. Port 1080 is 0x0438, high byte first.
  for (int code = 0; code <= 8; ++code) {
    EXPECT_EQ(encodeReply(Reply(code), {base::Ipv4Address(127, 0, 0, 1), 1080}),
              bytes({0x05, code, 0x00, 0x01, 127, 0, 0, 1, 0x04, 0x38}));
    // Without a bound address the reply still carries a full IPv4 field, so it keeps its 10 bytes.
    EXPECT_EQ(encodeReply(Reply(code)), bytes({0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(Socks5Datagram, ParsesWhatItEncodesAndDropsTheRest) {
  const auto payload = bytes("query");
  for (const Destination& destination : {ipv4(198, 51, 100, 9, 53), name("example.org", 53), name(std::string(255, 'x'), 1)}) {
    const auto datagram = encodeDatagram(destination, payload);
    const auto parsed = parseDatagram(datagram);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->destination, destination);
    EXPECT_EQ(std::vector<std::byte>(parsed->data.begin(), parsed->data.end()), payload);
  }
  // A round trip would also pass if encoder and parser shared a mistake, so the bytes are pinned
  // here: two reserved, fragment 0, the address type, address, port and then the payload
  // unchanged.
  EXPECT_EQ(encodeDatagram(ipv4(10, 0, 0, 2, 53), payload),
            bytes({0, 0, 0, 0x01, 10, 0, 0, 2, 0, 53}) + payload);
  // A header with nothing behind it is a valid datagram with no payload, which must differ from a
  // datagram that could not be parsed.
  const auto empty = parseDatagram(bytes({0, 0, 0, 0x01, 10, 0, 0, 2, 0, 53}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());

  // The result is simply absent, with no reason given, unlike a bad request, which yields a Reply.
  // The IPv6 row is complete and is dropped for its address type alone.
  const std::vector<std::byte> dropped[] = {
      bytes({0, 0, 1, 0x01, 10, 0, 0, 2, 0, 53, 'x'}),  // a fragment
      bytes({0, 1, 0, 0x01, 10, 0, 0, 2, 0, 53, 'x'}),  // reserved bits
      bytes({1, 0, 0, 0x01, 10, 0, 0, 2, 0, 53, 'x'}),
      bytes({0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}),  // IPv6
      bytes({0, 0, 0, 0x01, 10, 0, 0, 2, 0}),                                       // cut short
      bytes({0, 0, 0, 0x03, 0x00, 0, 53}),                                          // empty name
      bytes({0, 0}),
  };
  for (const auto& datagram : dropped) EXPECT_FALSE(parseDatagram(datagram)) << &datagram - &dropped[0];
}

}  // namespace
}  // namespace halvirvpn::proxy::socks5
