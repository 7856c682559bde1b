// The head of an upstream's response to a forwarded request (RFC 9112),
// read as it arrives, and the head the client gets in its place: the same
// status and end-to-end fields, and the proxy's own persistence. Threads:
// none (see step.h).
//
// Every refusal is Status::BadGateway: the upstream answered something the
// proxy cannot pass on safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxy/http_head.h"
#include "proxy/step.h"

namespace halvirvpn::proxy::http {

struct Response {
  std::uint16_t code = 0;
  std::string reason;
  // The end-to-end fields in their order: without the hop-by-hop fields and
  // those Connection lists, with one Content-Length when it frames the body,
  // and none beside Transfer-Encoding.
  std::vector<Field> fields;
  Body body = Body::None;
  std::uint64_t contentLength = 0;  // when Body::Length
  // 1xx: another response to the same request follows.
  bool interim() const { return code < 200; }
  friend bool operator==(const Response&, const Response&) = default;
};

// Reads one response head. Done::consumed ends at the blank line; what
// follows is the body.
class ResponseReader {
 public:
  // `toHead`: the request was HEAD, so no body follows whatever the fields say.
  explicit ResponseReader(bool toHead = false) : toHead_(toHead) {}
  Step<Response, Status> feed(std::span<const std::byte> piece);

 private:
  bool toHead_;
  HeadLines lines_;
  std::optional<Response> response_;  // once the status line is read
  bool fromVersion0_ = false;         // HTTP/1.0
  std::vector<Field> fields_;         // as received
};

// The response head for the client: HTTP/1.1, the status, the end-to-end
// fields, and "Connection: keep-alive" or "Connection: close" (none on an
// interim response, whose connection goes on with the final one).
std::string encodeClientHead(const Response& response, bool keepAlive);

}  // namespace halvirvpn::proxy::http
