// The head of a request to an HTTP forward proxy (RFC 9112): CONNECT to
// host:port, or a request with an absolute http:// URI, read as it arrives and
// turned into what goes upstream. Threads: none (see step.h).
//
// Transfer-Encoding stays with the request: the relay forwards the body as it
// came, so the upstream needs the same framing, and the relay reads it too
// (Body) to know where the request ends. Trailer stays for the same reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/step.h"

namespace halvirvpn::proxy::http {

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxFields = 100;

// The answers to a request the proxy refuses or cannot carry out; the
// connection closes after.
enum class Status : std::uint16_t {
  BadRequest = 400,
  Forbidden = 403,                // a destination the node does not forward to
  UriTooLong = 414,               // the request line alone fills the head's room
  HeaderFieldsTooLarge = 431,     // the fields do, or there are too many
  NotImplemented = 501,           // a scheme other than http, or an IPv6 host
  BadGateway = 502,               // the destination could not be reached
  ServiceUnavailable = 503,       // the tunnel is down
  GatewayTimeout = 504,           // the destination did not answer in time
  VersionNotSupported = 505,      // HTTP/ with a major version other than 1
};

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// How the body that follows the head ends.
enum class Body { None, Length, Chunked };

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
  Body body = Body::None;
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

  std::string head_;            // at most kMaxHeadBytes
  std::size_t scanned_ = 0;     // bytes of head_ looked at
  std::size_t lineStart_ = 0;
  std::optional<Request> request_;  // once the request line is read
  std::vector<Field> fields_;       // as received
};

// The head to send upstream for a request that is not a tunnel: origin form,
// Host from the target, the end-to-end fields, and "Connection: close", as
// each request travels on a stream of its own.
std::string encodeUpstreamHead(const Request& request);

// A complete answer with no content that closes the connection.
std::string encodeStatusResponse(Status status);

}  // namespace halvirvpn::proxy::http
