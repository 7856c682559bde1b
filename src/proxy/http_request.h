// The head of a request to an HTTP forward proxy (RFC 9112): CONNECT to
// host:port, or a request with an absolute http:// URI, read as it arrives and
// turned into what goes upstream. Threads: none (see step.h).
//
// Transfer-Encoding stays with the request: the body goes upstream as it
// came, so the upstream needs the same framing, and the proxy reads it too
// (Body) to know where the request ends. Trailer stays for the same reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/http_head.h"
#include "proxy/step.h"

namespace halvirvpn::proxy::http {

struct Request {
  std::string method;
  Destination destination;
  bool tunnel = false;     // CONNECT: after a 2xx answer the bytes flow unchanged
  std::string authority;   // host[:port] as written: the upstream's Host
  std::string path;        // origin form (path and query) for the upstream; empty for CONNECT
  int minorVersion = 1;    // HTTP/1.0 or HTTP/1.1
  // The end-to-end fields in their order: without Host (the target names
  // it), the hop-by-hop fields and those the Connection field lists.
  std::vector<Field> fields;
  Body body = Body::None;           // never UntilClose
  std::uint64_t contentLength = 0;  // when Body::Length
  bool keepAlive = false;           // the client's connection may carry another request
  friend bool operator==(const Request&, const Request&) = default;
};

// Reads one request head. Done::consumed ends at the blank line; what follows
// is the body (or, for CONNECT, tunnel data).
class RequestReader {
 public:
  Step<Request, Status> feed(std::span<const std::byte> piece);

 private:
  std::optional<Status> takeLine(std::string_view line);

  HeadLines lines_;
  std::optional<Request> request_;  // once the request line is read
  std::vector<Field> fields_;       // as received
};

// The head to send upstream for a request that is not a tunnel: origin form,
// Host from the target, the end-to-end fields, and "Connection: close", as
// each request travels on an upstream connection of its own.
std::string encodeUpstreamHead(const Request& request);

// A complete answer with no content that closes the connection.
std::string encodeStatusResponse(Status status);

}  // namespace halvirvpn::proxy::http
