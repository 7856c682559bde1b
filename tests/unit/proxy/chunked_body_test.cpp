/*
 * Runs the chunked-body reader over tables of finished, unfinished and malformed bodies and
 * compares its answer with the expected step. Every entry goes through readEveryWay, which feeds
 * it whole and then in pieces, so a result that depends on where the input was split fails the
 * test. A finished body must also report how many bytes it took, since the next request may follow
 * at once.
 */
#include "proxy/chunked_body.h"

#include <string>

#include <gtest/gtest.h>

#include "support/proxy_feed.h"

namespace halvirvpn::proxy::http {
namespace {

using BodyStep = Step<BodyEnd, Malformed>;

// Feeds `body` whole and in pieces, expecting the same answer each way.
BodyStep readEveryWay(std::string_view body) {
  const BodyStep whole = feedInPieces<ChunkedBody>(bytes(body));
  for (std::size_t piece : kPieceSizes) {
    EXPECT_EQ(feedInPieces<ChunkedBody>(bytes(body), {&piece, 1}), whole) << "piece " << piece << ": " << body;
  }
  return whole;
}

TEST(ChunkedBody, FindsTheEndOfTheBody) {
  const std::string_view bodies[] = {
      "0\r\n\r\n",
      "5\r\nhello\r\n0\r\n\r\n",
      "5\r\n0\r\n\r\n\r\n0\r\n\r\n",  // data that looks like the last chunk
      "A\r\n0123456789\r\n1\r\n!\r\n0\r\n\r\n",
      "a;name=value\r\n0123456789\r\n0 ; last\r\n\r\n",
      "0000000000000003\r\nabc\r\n0\r\n\r\n",
      "0\r\nChecksum: 42\r\nMore: x\r\n\r\n",
      "2\r\n\r\n\r\n0\r\n\r\n",  // data made of CR LF
  };
  for (std::string_view body : bodies) {
    // The start of another request follows each body and must not be consumed: for "0\r\n\r\n" the
    // reader gets 18 bytes and must report 5.
    EXPECT_EQ(readEveryWay(std::string(body) + "GET http://h/"), BodyStep(Done<BodyEnd>{{}, body.size()})) << body;
  }
}

TEST(ChunkedBody, AnUnfinishedBodyNeedsMore) {
  const std::string_view bodies[] = {
      "", "5", "5\r\nhel", "5\r\nhello", "5\r\nhello\r\n", "5\r\nhello\r\n0\r\n", "0\r\nTrailer: 1\r\n",
      // The largest size fits, and its data is merely long.
      "FFFFFFFFFFFFFFFF\r\nabc",
  };
  for (std::string_view body : bodies) EXPECT_EQ(readEveryWay(body), BodyStep(NeedMore{})) << body;
}

TEST(ChunkedBody, RefusesWhatPeersCouldReadDifferently) {
  // Many entries break off right after the fault. The reader must refuse them there, because
  // NeedMore would not equal the expected Failed.
  const std::string cases[] = {
      "\r\n",
      "x\r\n",
      "-1\r\n",
      "+5\r\nhello\r\n",
      "0x5\r\nhello\r\n",
      ";ext\r\n",
      "10000000000000000\r\n",  // beyond 64 bits
      "5\nhello\r\n",
      "5\r\rhello\r\n",
      "5\r\nhelloX\r\n",
      "5\r\nhello\rX",
      "5\r\nhello\n",
      "5;a=\x01\r\n",
      "5;a\nb\r\n",
      "0\r\nTrailer: 1\n",
      "0\r\nTrailer: \x7f\r\n",
      "0\r\n\n",
      "1;" + std::string(kMaxChunkLineBytes, 'e') + "\r\n",
      "0\r\nX: " + std::string(kMaxTrailerBytes, 't') + "\r\n\r\n",
  };
  for (const std::string& body : cases) {
    EXPECT_EQ(readEveryWay(body), BodyStep(Failed<Malformed>{})) << body;
  }
}

}  // namespace
}  // namespace halvirvpn::proxy::http
