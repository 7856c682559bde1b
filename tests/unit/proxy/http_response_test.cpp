/*
 * Checks how a proxy reads the head of an HTTP response and writes it out again for its client.
 * Text goes through readEveryWay, which feeds it to a reader at several piece sizes and wants the
 * same Step each time; expectResponse adds a check of the bytes consumed and hands back the parsed
 * Response. Tests of good heads then look at the framing or at what encodeClientHead writes, while
 * tests of bad ones compare the Step with a BadGateway failure.
 */
#include "proxy/http_response.h"

#include <string>

#include <gtest/gtest.h>

#include "support/proxy_feed.h"

namespace halvirvpn::proxy::http {
namespace {

using ResponseStep = Step<Response, Status>;

// A reader for a response to HEAD, for feedInPieces.
struct HeadResponseReader : ResponseReader {
  // feedInPieces is given only a reader type, so the flag has to be set by a default constructor.
  HeadResponseReader() : ResponseReader(true) {}
};

// Reads `head` whole and in pieces, expecting the same answer each way.
template <typename Reader = ResponseReader>
ResponseStep readEveryWay(std::string_view head) {
  // The reference for the loop below: a reader that loses its place when a CR and its LF arrive in
  // different pieces gives another Step there.
  const ResponseStep whole = feedInPieces<Reader>(bytes(head));
  for (std::size_t piece : kPieceSizes) {
    EXPECT_EQ(feedInPieces<Reader>(bytes(head), {&piece, 1}), whole) << "piece " << piece << ": " << head;
  }
  return whole;
}

template <typename Reader = ResponseReader>
Response expectResponse(std::string_view head, std::size_t consumed) {
  const ResponseStep step = readEveryWay<Reader>(head);
  const auto* done = std::get_if<Done<Response>>(&step);
  // Both a refusal and an unfinished read end up here. The test is marked failed but goes on with
  // a default Response, so its later checks may fail too.
  if (done == nullptr) {
    ADD_FAILURE() << "not read: " << head;
    return {};
  }
  EXPECT_EQ(done->consumed, consumed) << head;
  return done->value;
}

// X-Hop goes because Connection lists it, although its own line spells it x-hop;
// Proxy-Authenticate and Upgrade go without being listed. Content-Length stays even though it is
// listed, or the client could not tell where the five bytes end. The other fields keep their
// order, and version 1.0 becomes 1.1.
TEST(HttpResponse, ClientGetsTheEndToEndFieldsAndTheProxysPersistence) {
  const std::string head =
      "HTTP/1.0 200 OK fine\r\n"
      "Date: today\r\n"
      "Connection: keep-alive, X-Hop, Content-Length\r\n"
      "Keep-Alive: timeout=5\r\n"
      "x-hop: 1\r\n"
      "Proxy-Authenticate: Basic\r\n"
      "Upgrade: h2c\r\n"
      "Content-Length: 5\r\n"
      "Set-Cookie: a=1\r\n"
      "\r\n";
  const Response r = expectResponse(head + "hello", head.size());
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, Body::Length);
  EXPECT_EQ(r.contentLength, 5u);
  // The flag alone decides the Connection field, written last; the server's own keep-alive does
  // not count, as the call with false shows.
  EXPECT_EQ(encodeClientHead(r, true),
            "HTTP/1.1 200 OK fine\r\nDate: today\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\n"
            "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(encodeClientHead(r, false),
            "HTTP/1.1 200 OK fine\r\nDate: today\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\n"
            "Connection: close\r\n\r\n");

  // An interim response says nothing of the connection, which goes on.
  const Response interim = expectResponse("HTTP/1.1 100 Continue\r\n\r\n", 25);
  EXPECT_TRUE(interim.interim());
  EXPECT_EQ(interim.body, Body::None);
  EXPECT_EQ(encodeClientHead(interim, true), "HTTP/1.1 100 Continue\r\n\r\n");
  // An empty reason, its space lost or not.
  EXPECT_EQ(encodeClientHead(expectResponse("HTTP/1.1 204\r\n\r\n", 16), false),
            "HTTP/1.1 204 \r\nConnection: close\r\n\r\n");
  EXPECT_EQ(expectResponse("HTTP/1.1 404 \r\n\r\n", 17).code, 404);
}

TEST(HttpResponse, BodyFraming) {
  struct Case {
    std::string_view head;
    Body body;
    // Stays 0 unless the framing is Body::Length: the 204 with a length of 3 gives 0 here while
    // its field still reads 3.
    std::uint64_t length;
    std::string_view lengthField;  // what the client is told, empty for none
  };
  // Equal repeats such as 7, 7 and 7 fold into one value. Chunked frames the body only as the last
  // coding, so "chunked, gzip" runs until the close. The nonsense length passes because a 204 has
  // no body to measure.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", Body::Length, 10, "10"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", Body::Length, 0, "0"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7, 7\r\nContent-Length: 7\r\n\r\n", Body::Length, 7, "7"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Body::Chunked, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n", Body::Chunked, 0, ""},
      // Transfer-Encoding wins, and the length goes.
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Body::Chunked, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n\r\n", Body::UntilClose, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", Body::UntilClose, 0, ""},
      {"HTTP/1.1 200 OK\r\n\r\n", Body::UntilClose, 0, ""},
      {"HTTP/1.0 200 OK\r\n\r\n", Body::UntilClose, 0, ""},
      // No body whatever the fields say; a length there describes something else.
      {"HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n", Body::None, 0, "3"},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n\r\n", Body::None, 0, "12"},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", Body::None, 0, ""},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", Body::None, 0, ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: nonsense\r\n\r\n", Body::None, 0, "nonsense"},
  };
  for (const Case& c : cases) {
    const Response r = expectResponse(c.head, c.head.size());
    EXPECT_EQ(r.body, c.body) << c.head;
    EXPECT_EQ(r.contentLength, c.length) << c.head;
    const auto length = std::ranges::find(r.fields, "Content-Length", &Field::name);
    EXPECT_EQ(length == r.fields.end() ? "" : length->value, c.lengthField) << c.head;
  }
}

TEST(HttpResponse, AResponseToHeadHasNoBody) {
  const std::string_view heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n",
  };
  for (std::string_view head : heads) {
    // Both readers get the same text, so only the flag can make the difference. Without it the
    // three heads are framed by length, by chunks and by close.
    EXPECT_EQ(expectResponse<HeadResponseReader>(head, head.size()).body, Body::None) << head;
    EXPECT_NE(expectResponse(head, head.size()).body, Body::None) << head;
  }
}

TEST(HttpResponse, UntrustworthyResponsesAreBadGateways) {
  // Heads with a bad line stop right after it, with no blank line, so the reader must refuse at
  // once: waiting for more would give NeedMore. The framing rows are complete heads, since framing
  // depends on the fields together. 18446744073709551616 is one more than 64 bits can hold.
  const std::string_view cases[] = {
      // Status lines.
      "HTTP/2 200 OK\r\n",
      "HTTP/2.0 200 OK\r\n",
      "HTTP/1.1 200OK\r\n",
      "HTTP/1.1 20 OK\r\n",
      "HTTP/1.1 2000 OK\r\n",
      "HTTP/1.1 600 Odd\r\n",
      "HTTP/1.1 099 Odd\r\n",
      "HTTP/1.1  200 OK\r\n",
      "http/1.1 200 OK\r\n",
      "ICY 200 OK\r\n",
      "HTTP/1.1\r\n",
      "HTTP/1.1 200 O\x01K\r\n",
      // Lines and fields.
      "HTTP/1.1 200 OK\n",
      "HTTP/1.1 200 OK\r\nA: b\n",
      "HTTP/1.1 200 OK\r\nA: b\rc\r\n",
      "HTTP/1.1 200 OK\r\nA : b\r\n",
      "HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n",
      "HTTP/1.1 200 OK\r\nNo colon\r\n",
      // Framing that could be cut two ways.
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
      "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (std::string_view head : cases) {
    EXPECT_EQ(readEveryWay(head), ResponseStep(Failed<Status>{Status::BadGateway})) << head;
  }
}

TEST(HttpResponse, TheHeadIsBounded) {
  // The name repeats, so the limit counts field lines and not distinct names: kMaxFields lines
  // pass and one more is refused.
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (std::size_t i = 0; i < kMaxFields; ++i) many += "X: 1\r\n";
  EXPECT_TRUE(std::holds_alternative<Done<Response>>(readEveryWay(many + "\r\n")));
  EXPECT_EQ(readEveryWay(many + "X: 1\r\n\r\n"), ResponseStep(Failed<Status>{Status::BadGateway}));

  std::string big = "HTTP/1.1 200 OK\r\nX: ";
  // The start is 20 bytes and the end 4, so the filler makes the head exactly kMaxHeadBytes, blank
  // line included. The body behind it does not count.
  big += std::string(kMaxHeadBytes - big.size() - 4, 'v') + "\r\n\r\n";
  EXPECT_TRUE(std::holds_alternative<Done<Response>>(readEveryWay(big + "body")));
  // Index 20 is the first byte of the value, so the head stays well formed and is just one byte
  // too long.
  big.insert(20, "v");
  EXPECT_EQ(readEveryWay(big), ResponseStep(Failed<Status>{Status::BadGateway}));
}

}  // namespace
}  // namespace halvirvpn::proxy::http
