/*
 * Drives httpExchange over real loopback sockets and compares the bytes that reach each end. For
 * each case a scripted upstream thread takes the request, sends a canned answer and closes, while
 * the test plays the client. The result is judged by four things: what the upstream got, what the
 * client got, how the client's connection ended, and which client bytes were left for a next
 * request.
 */
#include "localproxy/http_exchange.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_test_connection.h"
#include "support/test_socket.h"

namespace halvirvpn::localproxy {
namespace {

using namespace std::chrono_literals;

// Kept means the exchange left the client's connection open for another request; Closed is an
// orderly end of stream; Reset is an abort that tells the client its response is incomplete.
enum class Ending { Kept, Closed, Reset };

struct Case {
  std::string name;
  std::string fromClient;    // the request, and perhaps what follows it
  std::string toUpstream;    // what the upstream should get
  std::string fromUpstream;  // its answer, after which it closes
  std::string toClient;      // what the client should get (up to the reset, if any)
  Ending ending;
  std::string left = "";     // of the client's bytes, for the next request
};

// Runs one exchange between a loopback client and a loopback upstream that
// reads the request and answers.
void expectExchange(const Case& c) {
  SCOPED_TRACE(c.name);
  std::uint16_t upstreamPort = 0, clientPort = 0;
  // Both listeners exist before anything connects, so a connect can complete from the backlog
  // before accept is called.
  const testing::Socket upstreamListener = testing::listenTcp(1, upstreamPort);
  const testing::Socket clientListener = testing::listenTcp(1, clientPort);
  ASSERT_NE(upstreamListener, testing::kNoSocket);
  ASSERT_NE(clientListener, testing::kNoSocket);
  std::string upstreamGot;
  // The upstream needs its own thread because httpExchange blocks the test's thread until the
  // exchange is over.
  std::thread upstream([&] {
    const testing::Socket s = testing::acceptConnection(upstreamListener);
    upstreamGot.resize(c.toUpstream.size());
    // Shrinks the buffer to what really arrived, so a short request shows up as a mismatch. A
    // negative result, meaning an error, becomes an empty string.
    upstreamGot.resize(std::size_t(std::max(0L, testing::receiveExactly(s, upstreamGot.data(), upstreamGot.size()))));
    testing::sendAll(s, c.fromUpstream.data(), c.fromUpstream.size());
    testing::closeSocket(s);
  });

  auto proxySide = testing::connectLoopback(clientPort);
  ASSERT_TRUE(proxySide.ok());
  const testing::Socket client = testing::acceptConnection(clientListener);
  // The client's bytes, including those of a following request, are sent before the exchange
  // starts, so httpExchange may read past the end of the first request.
  ASSERT_TRUE(testing::sendAll(client, c.fromClient.data(), c.fromClient.size()));
  (*proxySide)->setReadDeadline(base::Clock::now() + 10s);

  // Goes up when a connection is announced and down when null is, so the zero expected at the end
  // means each announcement was withdrawn.
  int watching = 0;
  const UpstreamWatch watch = [&](base::StreamConnection* connection) {
    watching += connection != nullptr ? 1 : -1;
    return true;
  };
  const Opener open = [&](const proxy::Destination&) -> Opened {
    auto connection = testing::connectLoopback(upstreamPort);
    if (!connection) return OpenFailure::Failed;
    return std::move(*connection);
  };
  StreamInput input(**proxySide);
  const HttpOutcome outcome = httpExchange(input, open, watch, 10s);
  // The join has to come before upstreamGot is read, since the thread writes it.
  upstream.join();
  EXPECT_EQ(watching, 0);
  EXPECT_EQ(upstreamGot, c.toUpstream);
  EXPECT_EQ(std::holds_alternative<Exchanged>(outcome), c.ending == Ending::Kept);
  // Bytes read from the client beyond this request must still be in the input, or a pipelined
  // request would be lost.
  const auto left = input.take();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(left.data()), left.size()), c.left);

  // Without this the read loop below would wait forever on a kept connection.
  proxySide->reset();  // a kept connection closes in order now
  std::string got;
  char buffer[4096];
  // The last value outlives the loop: zero is an orderly end of stream, negative an error such as
  // a reset.
  long n;
  while ((n = testing::receiveSome(client, buffer, sizeof buffer)) > 0) got.append(buffer, std::size_t(n));
  // Under Wine a zero-linger close reaches the test's socket as an end of
  // stream (as in relay_test), so there a cut shows only in the bytes.
#ifdef _WIN32
  if (c.ending != Ending::Reset) {
    EXPECT_EQ(n, 0);
  }
#else
  EXPECT_EQ(n < 0, c.ending == Ending::Reset);
#endif
  EXPECT_EQ(got, c.toClient);
  testing::closeSocket(client);
  testing::closeSocket(clientListener);
  testing::closeSocket(upstreamListener);
}

// The client sends the absolute form a proxy receives; the upstream gets the path alone, with
// Connection: close, because its connection serves a single request.
constexpr std::string_view kGet = "GET http://h/x HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr std::string_view kUpstreamGet = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

TEST(HttpExchange, PassesTheResponseByItsFraming) {
  const std::string get(kGet), upstreamGet(kUpstreamGet);
  // A response whose end is known from its length, chunks, status or the HEAD method leaves the
  // client connection usable; one that runs until close cannot, so it is marked Connection: close.
  // When the upstream stops early, as with 3 bytes of a promised 10, the headers have already gone
  // out and a reset is the way left to show the cut. Two conflicting lengths are caught before
  // anything is forwarded, so the client gets a 502 instead.
  const Case cases[] = {
      {"length", get, upstreamGet, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", Ending::Kept},
      {"pipelined", get + "GET http://h/next", upstreamGet, "HTTP/1.1 204 No Content\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n", Ending::Kept, "GET http://h/next"},
      {"chunked, then bytes that are no part of it", get, upstreamGet,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX: 1\r\n\r\nextra",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n3\r\nabc\r\n0\r\nX: 1\r\n\r\n",
       Ending::Kept},
      {"head", "HEAD http://h/x HTTP/1.1\r\nHost: h\r\n\r\n",
       "HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: keep-alive\r\n\r\n", Ending::Kept},
      {"interim", get, upstreamGet, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
       Ending::Kept},
      {"until close", get, upstreamGet, "HTTP/1.1 200 OK\r\n\r\nall of it",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", Ending::Closed},
      {"client asks to close", "GET http://h/x HTTP/1.0\r\n\r\n", "GET /x HTTP/1.0\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", Ending::Closed},
      {"length cut short", get, upstreamGet, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\nhel", Ending::Reset},
      {"chunked cut short", get, upstreamGet, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n3\r\nabc\r\n", Ending::Reset},
      {"bad gateway", get, upstreamGet, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", Ending::Closed},
  };
  for (const Case& c : cases) expectExchange(c);
}

TEST(HttpExchange, ForwardsTheRequestBodyByItsFraming) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string okKept = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
  // The body's framing marks where the request ends. With Content-Length: 4, "bodyGET" splits into
  // "body" for the upstream and "GET" for the next request; in the chunked case the split comes
  // after the zero chunk and its blank line, and the chunks are forwarded unchanged.
  const Case cases[] = {
      {"length", "PUT http://h/x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbodyGET",
       "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody", ok, okKept, Ending::Kept,
       "GET"},
      {"chunked", "PUT http://h/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\nGET",
       "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nbody\r\n0\r\n\r\n", ok,
       okKept, Ending::Kept, "GET"},
  };
  for (const Case& c : cases) expectExchange(c);
}

}  // namespace
}  // namespace halvirvpn::localproxy
