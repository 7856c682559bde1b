/*
 * Reads a proxy request's head and writes the heads the proxy sends in turn. RequestReader::feed()
 * draws lines from HeadLines; takeLine() makes the first non-empty one the Request and collects
 * the others as fields, and the empty line after them triggers settleFields(). The parse helpers
 * fill the Request as they go and return a Status only on failure, so nullopt means success and a
 * Request is usable only then. encodeUpstreamHead() writes the settled request for the
 * destination, while encodeStatusResponse() answers the client directly.
 */
#include "proxy/http_request.h"

#include <algorithm>
#include <cassert>

#include "base/ascii.h"

namespace halvirvpn::proxy::http {
namespace {

using base::equalsIgnoringAsciiCase;

constexpr std::uint16_t kDefaultPort = 80;
constexpr std::size_t kMaxHostBytes = 255;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// host[:port] with a name or an IPv4 address. Without `defaultPort` the port
// is required.
std::optional<Status> parseAuthority(std::string_view text, std::optional<std::uint16_t> defaultPort, Request& r) {
  if (text.find('@') != std::string_view::npos) return Status::BadRequest;  // credentials in the target
  if (text.starts_with('[')) return Status::NotImplemented;                 // the tunnel carries IPv4 only
  const auto colon = text.find(':');
  const std::string_view host = text.substr(0, colon);
  const bool hostValid = !host.empty() && host.size() <= kMaxHostBytes &&
                         std::ranges::all_of(host, [](char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'; });
  if (!hostValid) return Status::BadRequest;
  const std::string_view portText = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  // "example.com:" counts as having no port: with the default it gets port 80, and its authority
  // loses the colon.
  if (portText.empty()) {
    if (!defaultPort) return Status::BadRequest;
    r.destination.port = *defaultPort;
    r.authority = std::string(host);
  } else {
    const auto port = base::parsePort(portText);
    if (!port || *port == 0) return Status::BadRequest;
    r.destination.port = *port;
    // A port that was written stays in the authority, even the default one, and so reaches the
    // Host field sent upstream.
    r.authority = std::string(text);
  }
  // A host that parses as an IPv4 address is stored as one; other text is kept as a name.
  if (auto address = base::Ipv4Address::parse(host)) {
    r.destination.host = *address;
  } else {
    r.destination.host = std::string(host);
  }
  return std::nullopt;
}

// http://authority[/path][?query]
std::optional<Status> parseAbsoluteTarget(std::string_view target, Request& r) {
  const auto schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos) return Status::BadRequest;  // origin or asterisk form: not for a proxy
  const std::string_view scheme = target.substr(0, schemeEnd);
  const bool schemeValid = !scheme.empty() && isAlpha(scheme[0]) && std::ranges::all_of(scheme, [](char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
  });
  if (!schemeValid) return Status::BadRequest;
  if (!equalsIgnoringAsciiCase(scheme, "http")) return Status::NotImplemented;
  const std::string_view rest = target.substr(schemeEnd + 3);
  // A query may follow the authority without a slash, so "/" alone would not mark its end.
  const auto authorityEnd = rest.find_first_of("/?#");
  const std::string_view path = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  if (path.find('#') != std::string_view::npos) return Status::BadRequest;  // a fragment is the client's own
  if (auto failure = parseAuthority(rest.substr(0, authorityEnd), kDefaultPort, r)) return failure;
  r.path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return std::nullopt;
}

// method SP target SP HTTP/1.x
std::optional<Status> parseRequestLine(std::string_view line, Request& r) {
  const auto firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return Status::BadRequest;
  // Further spaces land in the version text, where parseVersion() refuses them, so exactly two
  // separate the parts.
  const auto secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return Status::BadRequest;
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  // The target is later copied into the upstream request line, so spaces, control characters and
  // bytes above ASCII must stop here.
  if (!isToken(method) || target.empty() || !std::ranges::all_of(target, isVisibleAscii)) return Status::BadRequest;
  const auto parsed = parseVersion(version);
  if (!parsed) return Status::BadRequest;
  if (parsed->major != 1) return Status::VersionNotSupported;
  r.minorVersion = parsed->minor == 0 ? 0 : 1;  // a later 1.x is answered as 1.1
  r.method = std::string(method);
  // The comparison is case-sensitive: "connect" is an ordinary method and needs an absolute
  // target.
  r.tunnel = method == "CONNECT";
  if (r.tunnel) return parseAuthority(target, std::nullopt, r);
  return parseAbsoluteTarget(target, r);
}

// Settles framing, persistence and what is forwarded from the received fields.
std::optional<Status> settleFields(Request& r, std::vector<Field> received) {
  // Only the number of Host fields matters, and HTTP/1.0 may leave it out. Their value is not
  // read: the target decides the destination, and encodeUpstreamHead() writes Host from it.
  const auto hosts = std::ranges::count_if(received, [](const Field& f) { return equalsIgnoringAsciiCase(f.name, "host"); });
  if (hosts > 1 || (hosts == 0 && r.minorVersion == 1)) return Status::BadRequest;

  const FramingFields framing = framingFields(received);
  if (!r.tunnel && !framing.codings.empty()) {
    // Chunked must end the codings, once: otherwise the body's end is unknown.
    // Both framings at once is how requests are smuggled past a proxy.
    if (!framing.chunkedLast() || r.minorVersion == 0 || !framing.lengths.empty()) return Status::BadRequest;
    r.body = Body::Chunked;
  } else if (!r.tunnel && !framing.lengths.empty()) {
    // Repeated lengths are refused even when they agree, while a single "5, 5" already fails to
    // parse.
    const auto length = parseContentLength(framing.lengths.front());
    if (framing.lengths.size() > 1 || !length) return Status::BadRequest;
    r.body = Body::Length;
    r.contentLength = *length;
  }

  const ConnectionOptions connection = connectionOptions(received);
  // "close" wins over "keep-alive" when both are present. HTTP/1.1 persists by default, HTTP/1.0
  // only on request.
  r.keepAlive = !r.tunnel && !connection.has("close") && (r.minorVersion == 1 || connection.has("keep-alive"));

  // Moving fields out while `connection` is in use works because its views point into Connection
  // and Proxy-Connection values, which are hop-by-hop and so stay in `received`. The views in
  // `framing` may dangle from here on, so framing must be settled before this loop.
  for (Field& f : received) {
    if (!equalsIgnoringAsciiCase(f.name, "host") && !isHopByHop(f.name, connection)) r.fields.push_back(std::move(f));
  }
  return std::nullopt;
}

std::string_view reasonPhrase(Status status) {
  switch (status) {
    case Status::BadRequest: return "Bad Request";
    case Status::Forbidden: return "Forbidden";
    case Status::BadGateway: return "Bad Gateway";
    case Status::ServiceUnavailable: return "Service Unavailable";
    case Status::GatewayTimeout: return "Gateway Timeout";
    case Status::UriTooLong: return "URI Too Long";
    case Status::HeaderFieldsTooLarge: return "Request Header Fields Too Large";
    case Status::NotImplemented: return "Not Implemented";
    case Status::VersionNotSupported: return "HTTP Version Not Supported";
  }
  return "";
}

}  // namespace

// Handles one line that does not end the head; feed() catches the closing empty line first, so an
// empty line gets here only before the request line.
std::optional<Status> RequestReader::takeLine(std::string_view line) {
  if (!request_) {
    if (line.empty()) return std::nullopt;  // blank lines before the request line are tolerated
    Request request;
    if (auto failure = parseRequestLine(line, request)) return failure;
    request_ = std::move(request);
    return std::nullopt;
  }
  // Checked before parsing, so field number 101 is refused whatever it holds.
  if (fields_.size() == kMaxFields) return Status::HeaderFieldsTooLarge;
  auto field = parseField(line);
  if (!field) return Status::BadRequest;
  fields_.push_back(std::move(*field));
  return std::nullopt;
}

Step<Request, Status> RequestReader::feed(std::span<const std::byte> piece) {
  const std::size_t before = lines_.append(piece);
  while (const auto line = lines_.next()) {
    // Once request_ is set, an empty line ends the head. Both it and fields_ are moved from here,
    // and request_ stays engaged, so a reader serves one request.
    if (request_ && line->empty()) {
      if (auto failure = settleFields(*request_, std::move(fields_))) return Failed<Status>{*failure};
      // taken() counts from the head's start and `before` is what earlier pieces held. If 30 bytes
      // were held and the head ends at 50, then 20 bytes of this piece are consumed and the rest
      // follows the head.
      return Done<Request>{std::move(*request_), lines_.taken() - before};
    }
    if (auto failure = takeLine(*line)) return Failed<Status>{*failure};
  }
  if (lines_.malformed()) return Failed<Status>{Status::BadRequest};
  // Tested only after the complete lines are drained, so a head that ends exactly at kMaxHeadBytes
  // still succeeds. The status depends on whether the request line was already read.
  if (lines_.full()) return Failed<Status>{request_ ? Status::HeaderFieldsTooLarge : Status::UriTooLong};
  return NeedMore{};
}

// A CONNECT request has no path to send, since parseAuthority() sets only the destination and
// authority.
std::string encodeUpstreamHead(const Request& request) {
  assert(!request.tunnel);
  std::string head = request.method + " " + request.path + " HTTP/1." + std::to_string(request.minorVersion) + "\r\n";
  head += "Host: " + request.authority + "\r\n" + encodeFields(request.fields);
  // The client's own Connection fields were dropped in settleFields(), so this is the only one.
  // The second CR LF ends the head.
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string encodeStatusResponse(Status status) {
  // The zero length tells the client that no body follows.
  return "HTTP/1.1 " + std::to_string(int(status)) + " " + std::string(reasonPhrase(status)) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace halvirvpn::proxy::http
