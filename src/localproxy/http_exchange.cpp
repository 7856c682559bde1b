/*
 * Carries one proxied HTTP request from client to destination and the answer back. httpExchange
 * reads the request head and opens the destination; a tunnel is handed over at once with the
 * unread bytes, while other requests go through forward, which sends head and body upstream, then
 * relays response heads and the final body. passBody moves bodies both ways, and leaves bytes past
 * a body's end in the StreamInput, where the next read finds them.
 */
#include "localproxy/http_exchange.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/chunked_body.h"
#include "proxy/http_request.h"
#include "proxy/http_response.h"

namespace halvirvpn::localproxy {
namespace {

namespace http = proxy::http;

constexpr std::string_view kTunnelEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

bool send(base::StreamConnection& to, std::string_view text) { return to.write(std::as_bytes(std::span(text))).ok(); }

// Copies the body that follows in `from` to `to` by its framing; false when
// either side fails, the body is malformed, or its sender ended it early.
bool passBody(StreamInput& from, base::StreamConnection& to, http::Body framing, std::uint64_t length,
              base::Clock::duration stall) {
  http::ChunkedBody chunked;
  for (std::uint64_t left = length;;) {
    // Tested before reading, so a body of length 0 returns without waiting for bytes that never
    // come.
    if (framing == http::Body::None || (framing == http::Body::Length && left == 0)) return true;
    // Renewed for each piece: `stall` bounds one wait, not the whole transfer.
    from.source().setReadDeadline(base::Clock::now() + stall);
    // Asking for no more than is left keeps a following request in the input: with 10 bytes left
    // and 25 waiting, the piece holds at most 10.
    const std::size_t most = framing == http::Body::Length ? std::size_t(std::min<std::uint64_t>(left, SIZE_MAX))
                                                           : SIZE_MAX;
    auto piece = from.piece(most);
    if (!piece) return false;
    // An empty piece is the sender's end of stream, which completes only a body framed by closing.
    if (piece->empty()) return framing == http::Body::UntilClose;
    bool ended = false;
    if (framing == http::Body::Length) left -= piece->size();
    if (framing == http::Body::Chunked) {
      const auto step = chunked.feed(*piece);
      if (std::holds_alternative<proxy::Failed<http::Malformed>>(step)) return false;
      if (const auto* done = std::get_if<proxy::Done<http::BodyEnd>>(&step)) {
        // The surplus goes back before `piece` shrinks, since its full size is needed here: of 100
        // bytes with 60 consumed, 40 are put back and 60 written.
        from.unread(piece->size() - done->consumed);
        piece = piece->first(done->consumed);
        ended = true;
      }
    }
    to.setWriteDeadline(base::Clock::now() + stall);
    if (!to.write(*piece).ok()) return false;
    if (ended) return true;
  }
}

// Lets the watch know when the upstream goes.
class Watched {
 public:
  Watched(const UpstreamWatch& watch, base::StreamConnection& upstream) : watch_(watch), held_(watch(&upstream)) {}
  ~Watched() {
    // A watch that returned false is not called again with nullptr.
    if (held_) watch_(nullptr);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  bool held() const { return held_; }

 private:
  const UpstreamWatch& watch_;
  const bool held_;
};

// Forwards the request and passes the response back.
HttpOutcome forward(StreamInput& client, const http::Request& request, base::StreamConnection& upstream,
                    base::Clock::duration stall) {
  auto& clientConnection = client.source();
  const auto badGateway = [&] {
    send(clientConnection, http::encodeStatusResponse(http::Status::BadGateway));
    return HttpOutcome();
  };
  upstream.setWriteDeadline(base::Clock::now() + stall);
  if (!send(upstream, http::encodeUpstreamHead(request))) return badGateway();
  if (!passBody(client, upstream, request.body, request.contentLength, stall)) return {};

  StreamInput fromUpstream(upstream);
  // Set once: this deadline spans the interim heads too, until passBody renews it.
  upstream.setReadDeadline(base::Clock::now() + stall);
  for (;;) {
    // A response to HEAD has no body, even when its headers give a length.
    http::ResponseReader reader(request.method == "HEAD");
    const auto step = fromUpstream.read(reader);
    if (!step) return badGateway();
    const auto* done = std::get_if<proxy::Done<http::Response>>(&*step);
    // No upgrade was asked for, so none can be passed on.
    if (done == nullptr || done->value.code == 101) return badGateway();
    const http::Response& response = done->value;
    // A body that ends by closing leaves no way to mark where another response would start.
    const bool keepAlive = request.keepAlive && response.body != http::Body::UntilClose;
    clientConnection.setWriteDeadline(base::Clock::now() + stall);
    if (!send(clientConnection, http::encodeClientHead(response, keepAlive))) return {};
    if (response.interim()) continue;
    if (!passBody(fromUpstream, clientConnection, response.body, response.contentLength, stall)) {
      clientConnection.abort();
      return {};
    }
    if (!keepAlive) return {};
    return Exchanged{};
  }
}

}  // namespace

HttpOutcome httpExchange(StreamInput& client, const Opener& open, const UpstreamWatch& watch,
                         base::Clock::duration stall) {
  auto& clientConnection = client.source();
  http::RequestReader reader;
  const auto step = client.read(reader);
  if (!step) return {};
  if (const auto* failed = std::get_if<proxy::Failed<http::Status>>(&*step)) {
    send(clientConnection, http::encodeStatusResponse(failed->answer));
    return {};
  }
  const auto& request = std::get<proxy::Done<http::Request>>(*step).value;
  auto opened = open(request.destination);
  if (const auto* failure = std::get_if<OpenFailure>(&opened)) {
    send(clientConnection, http::encodeStatusResponse(httpStatus(*failure)));
    return {};
  }
  auto upstream = std::move(std::get<std::unique_ptr<base::StreamConnection>>(opened));
  if (request.tunnel) {
    if (!send(clientConnection, kTunnelEstablished)) return {};
    return Established{std::move(upstream), client.take()};
  }
  // Declared after `upstream`, so destroyed before it: the watch hears nullptr while the
  // connection still exists.
  const Watched watched(watch, *upstream);
  if (!watched.held()) return {};
  return forward(client, request, *upstream, stall);
}

}  // namespace halvirvpn::localproxy
