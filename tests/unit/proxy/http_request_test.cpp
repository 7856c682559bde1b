/*
 * Feeds request heads to the proxy's request reader and checks the parsed request, the head that
 * encodeUpstreamHead makes from it, or the status of the refusal. Every head passes through
 * readEveryWay, so whole and split input must give equal answers; expectRequest adds the check of
 * the consumed length and hands back the request. The tables cover tunnels, absolute targets,
 * fields that stop at the proxy, body framing, connection reuse and the size limits. The last test
 * checks the responses that carry a refusal to the client.
 */
#include "proxy/http_request.h"

#include <string>

#include <gtest/gtest.h>

#include "support/proxy_feed.h"

namespace halvirvpn::proxy::http {
namespace {

using namespace std::string_literals;
using RequestStep = Step<Request, Status>;

// The braces make a one-element span over the parameter, which lives until the call returns. A
// piece of SIZE_MAX is larger than any head, so the head then goes in as a single piece.
Step<Request, Status> readInPieces(std::string_view head, std::size_t piece) {
  return feedInPieces<RequestReader>(bytes(head), {&piece, 1});
}

// Reads `head` whole and in pieces, expecting the same answer each way.
RequestStep readEveryWay(std::string_view head) {
  // The undivided read is the reference for all the piece sizes, and its answer is returned so
  // that callers compare it with the expected one only once.
  const RequestStep whole = readInPieces(head, SIZE_MAX);
  for (std::size_t piece : kPieceSizes) EXPECT_EQ(readInPieces(head, piece), whole) << "piece " << piece << ": " << head;
  return whole;
}

// `consumed` is the length of the head alone, including blank lines before it and the empty line
// that ends it. Bytes that a caller appends after the head must not be counted.
Request expectRequest(std::string_view head, std::size_t consumed) {
  const RequestStep step = readEveryWay(head);
  const auto* done = std::get_if<Done<Request>>(&step);
  // GoogleTest's fatal assertions need a function returning void, so this records a failure and
  // returns an empty Request. The caller goes on, and its own checks may then fail as well.
  if (done == nullptr) {
    ADD_FAILURE() << "not read: " << head;
    return {};
  }
  EXPECT_EQ(done->consumed, consumed) << head;
  return done->value;
}

TEST(HttpRequest, ConnectNamesTheTunnelsDestination) {
  const std::string head = "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n";
  // The extra bytes belong to the tunnel, so the consumed count must stop at the head and leave
  // them for the destination.
  Request r = expectRequest(head + "\x16\x03\x01", head.size());  // TLS follows at once
  EXPECT_TRUE(r.tunnel);
  EXPECT_EQ(r.destination, (Destination{std::string("example.org"), 443}));
  EXPECT_EQ(r.body, Body::None);
  // HTTP/1.1 connections persist by default, but one that becomes a tunnel carries no further
  // requests.
  EXPECT_FALSE(r.keepAlive);

  // HTTP/1.0 needs no Host field. The head is 28 bytes of request line and 4 of line ends, 32 in
  // all, and the dotted host must come out as an address, not as a name.
  r = expectRequest("CONNECT 10.1.2.3:22 HTTP/1.0\r\n\r\n", 32);
  EXPECT_EQ(r.destination, (Destination{base::Ipv4Address(10, 1, 2, 3), 22}));
}

TEST(HttpRequest, AbsoluteTargetsBecomeOriginForm) {
  // `authority` is the Host value expected upstream, and `path` is the target expected in the
  // upstream request line.
  struct Case {
    std::string_view target;
    Destination destination;
    std::string_view authority;
    std::string_view path;
  };
  // The scheme matches in any case while the host keeps its own spelling. Port 80 is filled in
  // when the port is absent or empty, and an empty one also loses its colon: "h:" gives the
  // authority "h". An empty path becomes "/", so "?q" travels as "/?q".
  const Case cases[] = {
      {"http://example.org/a/b?c=d", {std::string("example.org"), 80}, "example.org", "/a/b?c=d"},
      {"HTTP://Example.org:8080?q", {std::string("Example.org"), 8080}, "Example.org:8080", "/?q"},
      {"http://192.0.2.1:81", {base::Ipv4Address(192, 0, 2, 1), 81}, "192.0.2.1:81", "/"},
      {"http://h:/x", {std::string("h"), 80}, "h", "/x"},
  };
  for (const Case& c : cases) {
    // The client's Host disagrees with the target on purpose: the upstream head must name the
    // target's authority, and "elsewhere" must not appear in it.
    const std::string head = "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: elsewhere\r\nAccept: */*\r\n\r\n";
    const Request r = expectRequest(head, head.size());
    EXPECT_FALSE(r.tunnel);
    EXPECT_EQ(r.destination, c.destination) << c.target;
    EXPECT_EQ(encodeUpstreamHead(r), "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: " + std::string(c.authority) +
                                         "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  }
}

TEST(HttpRequest, HopByHopFieldsStayHereAndFramingTravels) {
  // Connection lists X-Session, which takes away "x-session" despite the different case. It also
  // lists Transfer-Encoding, which must survive, or the upstream could not tell where the body
  // ends. "Close" is dropped although this Connection field does not list it; the upstream head
  // itself carries "Connection: close". Trailer and Expect pass through.
  const std::string head =
      "POST http://h/upload HTTP/1.1\r\n"
      "Host: h\r\n"
      "Connection: keep-alive, X-Session, Transfer-Encoding\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Proxy-Authorization: Basic dXNlcjpwdw==\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "TE: trailers\r\n"
      "Upgrade: h2c\r\n"
      "Close: 1\r\n"
      "x-session: 42\r\n"
      "Trailer: X-Checksum\r\n"
      "Transfer-Encoding: gzip, chunked\r\n"
      "Expect: 100-continue\r\n"
      "\r\n";
  const Request r = expectRequest(head + "5\r\nhello\r\n", head.size());
  EXPECT_EQ(r.body, Body::Chunked);
  // keepAlive concerns the client's connection only. The head sent upstream says "Connection:
  // close" all the same.
  EXPECT_TRUE(r.keepAlive);
  EXPECT_EQ(encodeUpstreamHead(r),
            "POST /upload HTTP/1.1\r\nHost: h\r\nTrailer: X-Checksum\r\nTransfer-Encoding: gzip, chunked\r\n"
            "Expect: 100-continue\r\nConnection: close\r\n\r\n");
}

TEST(HttpRequest, BodyFramingAndPersistence) {
  // `length` is the expected contentLength, which stays 0 when the body is absent or chunked.
  struct Case {
    std::string_view head;
    Body body;
    std::uint64_t length;
    bool keepAlive;
  };
  // From HTTP/1.1 on the connection persists unless "close" is given; in HTTP/1.0 it ends unless
  // "keep-alive" is given. Either word counts in any case, and in Proxy-Connection too. The
  // largest length here is 2^64 - 1, the top of the 64-bit field. Two Transfer-Encoding lines read
  // as one list, so gzip followed by chunked is still a chunked body.
  const Case cases[] = {
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", Body::None, 0, true},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n", Body::None, 0, false},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Connection: close\r\n\r\n", Body::None, 0, false},
      {"GET http://h/ HTTP/1.0\r\n\r\n", Body::None, 0, false},
      {"GET http://h/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", Body::None, 0, true},
      {"GET http://h/ HTTP/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n", Body::None, 0, true},
      {"GET http://h/ HTTP/1.2\r\nHost: h\r\n\r\n", Body::None, 0, true},
      {"PUT http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\n\r\n", Body::Length,
       18446744073709551615u, true},
      {"PUT http://h/ HTTP/1.0\r\nContent-Length:0\r\n\r\n", Body::Length, 0, false},
      {"PUT http://h/ HTTP/1.1\r\nHost: h\r\ntransfer-encoding: CHUNKED\r\n\r\n", Body::Chunked, 0, true},
      {"PUT http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       Body::Chunked, 0, true},
      // Connection cannot take the body's length away from the upstream.
      {"PUT http://h/ HTTP/1.1\r\nHost: h\r\nConnection: Content-Length\r\nContent-Length: 3\r\n\r\n", Body::Length, 3,
       true},
      // Blank lines before the request line are tolerated.
      {"\r\n\r\nGET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", Body::None, 0, true},
  };
  for (const Case& c : cases) {
    const Request r = expectRequest(c.head, c.head.size());
    EXPECT_EQ(r.body, c.body) << c.head;
    EXPECT_EQ(r.contentLength, c.length) << c.head;
    EXPECT_EQ(r.keepAlive, c.keepAlive) << c.head;
    // A length that the client declared has to reach the upstream, even where Connection names the
    // field for removal.
    if (c.body == Body::Length) {
      EXPECT_NE(encodeUpstreamHead(r).find("Content-Length"), std::string::npos) << c.head;
    }
  }
}

TEST(HttpRequest, RefusalsNameTheirStatus) {
  // Heads that break off after the bad line show that the refusal comes before the head is
  // complete; faults that need all the fields, such as an absent Host, end with the empty line. A
  // well-formed scheme or address kind that the proxy does not serve gives NotImplemented, while a
  // malformed one such as "1http" gives BadRequest. Content-Length 18446744073709551616 is 2^64,
  // one more than fits. The entry holding \0 needs the s suffix, since a plain literal would be
  // cut at that byte.
  const std::pair<std::string, Status> cases[] = {
      // The request line is judged as soon as it ends.
      {"GET /index.html HTTP/1.1\r\n", Status::BadRequest},
      {"OPTIONS * HTTP/1.1\r\n", Status::BadRequest},
      {"GET example.org:80 HTTP/1.1\r\n", Status::BadRequest},
      {"GET https://h/ HTTP/1.1\r\n", Status::NotImplemented},
      {"GET ftp://h/f HTTP/1.1\r\n", Status::NotImplemented},
      {"GET 1http://h/ HTTP/1.1\r\n", Status::BadRequest},
      {"GET http://[::1]/ HTTP/1.1\r\n", Status::NotImplemented},
      {"CONNECT [2001:db8::1]:443 HTTP/1.1\r\n", Status::NotImplemented},
      {"CONNECT h HTTP/1.1\r\n", Status::BadRequest},
      {"CONNECT h: HTTP/1.1\r\n", Status::BadRequest},
      {"CONNECT h:0 HTTP/1.1\r\n", Status::BadRequest},
      {"CONNECT h:65536 HTTP/1.1\r\n", Status::BadRequest},
      {"CONNECT http://h:443 HTTP/1.1\r\n", Status::BadRequest},
      {"CONNECT h:443/x HTTP/1.1\r\n", Status::BadRequest},
      {"GET http://user:pw@h/ HTTP/1.1\r\n", Status::BadRequest},
      {"GET http:///x HTTP/1.1\r\n", Status::BadRequest},
      {"GET http://h!/ HTTP/1.1\r\n", Status::BadRequest},
      {"GET http://" + std::string(256, 'a') + "/ HTTP/1.1\r\n", Status::BadRequest},
      {"GET http://h/#top HTTP/1.1\r\n", Status::BadRequest},
      {"GET http://h/\x7f HTTP/1.1\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/2.0\r\n", Status::VersionNotSupported},
      {"GET http://h/ HTTP/0.9\r\n", Status::VersionNotSupported},
      {"GET http://h/ HTTP/1\r\n", Status::BadRequest},
      {"GET http://h/ http/1.1\r\n", Status::BadRequest},
      {"GET  http://h/ HTTP/1.1\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1 \r\n", Status::BadRequest},
      {"G(T http://h/ HTTP/1.1\r\n", Status::BadRequest},
      {"GET\r\n", Status::BadRequest},
      // Line ends other than CR LF.
      {"GET http://h/ HTTP/1.1\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nX: a\rb\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\r\n", Status::BadRequest},
      // Fields.
      {"GET http://h/ HTTP/1.1\r\nHost : h\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\n Host: h\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nNo colon\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\n: empty name\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nX: a\0b\r\n"s, Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\n\r\n", Status::BadRequest},  // HTTP/1.1 without Host
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551616\r\n\r\n", Status::BadRequest},
      {"GET http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: \r\n\r\n", Status::BadRequest},
  };
  for (const auto& [head, status] : cases) {
    // The comparison includes the status, so a refusal for the wrong reason fails too.
    EXPECT_EQ(readEveryWay(head), RequestStep(Failed<Status>{status})) << head;
  }
}

TEST(HttpRequest, TheHeadIsBounded) {
  const std::string line = "GET http://h/ HTTP/1.1\r\n";
  // The request line never ends here and alone outgrows the limit, so the target gets the blame.
  std::string longTarget = "GET http://h/" + std::string(kMaxHeadBytes, 'a');
  EXPECT_EQ(readEveryWay(longTarget), RequestStep(Failed<Status>{Status::UriTooLong}));

  // This request line is complete, so passing the limit now counts against the fields. Each filler
  // line adds 1012 bytes until the head reaches kMaxHeadBytes, and the closing empty line takes it
  // beyond.
  std::string bigFields = line + "Host: h\r\n";
  while (bigFields.size() < kMaxHeadBytes) bigFields += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  EXPECT_EQ(readEveryWay(bigFields + "\r\n"), RequestStep(Failed<Status>{Status::HeaderFieldsTooLarge}));

  std::string manyFields = line + "Host: h\r\n";
  // Counting from 1 leaves room for Host: it and kMaxFields - 1 lines of "X" make exactly
  // kMaxFields, which is still accepted. One more field is refused.
  for (std::size_t i = 1; i < kMaxFields; ++i) manyFields += "X: 1\r\n";
  EXPECT_TRUE(std::holds_alternative<Done<Request>>(readEveryWay(manyFields + "\r\n")));
  EXPECT_EQ(readEveryWay(manyFields + "X: 1\r\n\r\n"), RequestStep(Failed<Status>{Status::HeaderFieldsTooLarge}));

  // A head that just fits is read, with the body after it left alone.
  std::string fits = line + "Host: h\r\nX: ";
  // The 4 bytes kept back are the CR LF ending the field and the CR LF of the empty line, so the
  // head comes to exactly kMaxHeadBytes.
  fits += std::string(kMaxHeadBytes - fits.size() - 4, 'v') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kMaxHeadBytes);
  const Request r = expectRequest(fits + "body", kMaxHeadBytes);
  // Besides the request line, 9 bytes are "Host: h\r\n" and 7 are "X: " with the two closing line
  // ends; the rest must all be in the last field's value.
  EXPECT_EQ(r.fields.back().value.size(), kMaxHeadBytes - line.size() - 9 - 7);
}

TEST(HttpRequest, StatusResponses) {
  // Each status has to bring its own reason phrase. The zero length tells the client that no body
  // follows, and "Connection: close" that the connection is not reused after a refusal.
  const std::pair<Status, std::string_view> cases[] = {
      {Status::BadRequest, "400 Bad Request"},
      {Status::UriTooLong, "414 URI Too Long"},
      {Status::HeaderFieldsTooLarge, "431 Request Header Fields Too Large"},
      {Status::NotImplemented, "501 Not Implemented"},
      {Status::VersionNotSupported, "505 HTTP Version Not Supported"},
  };
  for (const auto& [status, line] : cases) {
    EXPECT_EQ(encodeStatusResponse(status),
              "HTTP/1.1 " + std::string(line) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
}

}  // namespace
}  // namespace halvirvpn::proxy::http
