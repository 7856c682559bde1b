#include "proxy/http_request.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>

#include "base/ascii.h"

namespace halvirvpn::proxy::http {
namespace {

using base::equalsIgnoringAsciiCase;

constexpr std::uint16_t kDefaultPort = 80;
constexpr std::size_t kMaxHostBytes = 255;
constexpr std::string_view kVersionPrefix = "HTTP/";

// Removed before forwarding: they describe this hop only. Transfer-Encoding
// and Trailer are not among them (see http_request.h). "Close" is a reserved
// name, and the upstream's "Connection: close" would remove it there.
constexpr std::array<std::string_view, 8> kHopByHop{"close",          "connection",         "keep-alive",
                                                    "proxy-authorization", "proxy-authenticate", "proxy-connection",
                                                    "te",             "upgrade"};
// What Connection may not remove: the body's framing.
constexpr std::array<std::string_view, 2> kFraming{"content-length", "transfer-encoding"};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return isAlpha(c) || isDigit(c) || kSymbols.find(c) != std::string_view::npos;
  });
}

bool isVisibleAscii(char c) { return c > ' ' && c < '\x7f'; }

// Field values may hold tabs, spaces, visible ASCII and bytes above 0x7f.
bool isFieldValue(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || c == ' ' || isVisibleAscii(c) || (c & 0x80) != 0; });
}

std::string_view trimSpaceAndTab(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::any_of(names, [&](std::string_view n) { return equalsIgnoringAsciiCase(n, name); });
}

// The elements of a comma-separated list field, trimmed, empty ones skipped.
std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> elements;
  while (true) {
    const auto comma = value.find(',');
    if (auto element = trimSpaceAndTab(value.substr(0, comma)); !element.empty()) elements.push_back(element);
    if (comma == std::string_view::npos) return elements;
    value.remove_prefix(comma + 1);
  }
}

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
  if (portText.empty()) {
    if (!defaultPort) return Status::BadRequest;
    r.destination.port = *defaultPort;
    r.authority = std::string(host);
  } else {
    const auto port = base::parsePort(portText);
    if (!port || *port == 0) return Status::BadRequest;
    r.destination.port = *port;
    r.authority = std::string(text);
  }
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
  const auto secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return Status::BadRequest;
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  if (!isToken(method) || target.empty() || !std::ranges::all_of(target, isVisibleAscii)) return Status::BadRequest;
  const bool versionValid = version.size() == kVersionPrefix.size() + 3 && version.starts_with(kVersionPrefix) &&
                            isDigit(version[5]) && version[6] == '.' && isDigit(version[7]);
  if (!versionValid) return Status::BadRequest;
  if (version[5] != '1') return Status::VersionNotSupported;
  r.minorVersion = version[7] == '0' ? 0 : 1;  // a later 1.x is answered as 1.1
  r.method = std::string(method);
  r.tunnel = method == "CONNECT";
  if (r.tunnel) return parseAuthority(target, std::nullopt, r);
  return parseAbsoluteTarget(target, r);
}

std::optional<Field> parseField(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A space before the colon, or a line that starts with one (an obsolete
  // folded line), is refused: proxies that read it differently smuggle requests.
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimSpaceAndTab(line.substr(colon + 1));
  if (!isToken(name) || !isFieldValue(value)) return std::nullopt;
  return Field{std::string(name), std::string(value)};
}

std::optional<std::uint64_t> parseContentLength(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || !isDigit(text[0]) || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Settles framing, persistence and what is forwarded from the received fields.
std::optional<Status> settleFields(Request& r, std::vector<Field> received) {
  std::size_t hosts = 0;
  std::vector<const Field*> lengths;
  std::vector<std::string_view> codings;
  std::vector<std::string_view> connectionOptions;  // Connection and the older Proxy-Connection
  std::vector<std::string_view> listed;             // names Connection removes
  for (const Field& f : received) {
    if (equalsIgnoringAsciiCase(f.name, "host")) ++hosts;
    if (equalsIgnoringAsciiCase(f.name, "content-length")) lengths.push_back(&f);
    if (equalsIgnoringAsciiCase(f.name, "transfer-encoding")) {
      auto elements = listElements(f.value);
      codings.insert(codings.end(), elements.begin(), elements.end());
    }
    const bool connection = equalsIgnoringAsciiCase(f.name, "connection");
    if (connection || equalsIgnoringAsciiCase(f.name, "proxy-connection")) {
      for (std::string_view option : listElements(f.value)) {
        connectionOptions.push_back(option);
        if (connection) listed.push_back(option);
      }
    }
  }
  if (hosts > 1 || (hosts == 0 && r.minorVersion == 1)) return Status::BadRequest;

  if (!r.tunnel && !codings.empty()) {
    // Chunked must end the codings, once: otherwise the body's end is unknown.
    // Both framings at once is how requests are smuggled past a proxy.
    const auto chunked = std::ranges::count_if(codings, [](std::string_view c) { return equalsIgnoringAsciiCase(c, "chunked"); });
    if (chunked != 1 || !equalsIgnoringAsciiCase(codings.back(), "chunked")) return Status::BadRequest;
    if (r.minorVersion == 0 || !lengths.empty()) return Status::BadRequest;
    r.body = Body::Chunked;
  } else if (!r.tunnel && !lengths.empty()) {
    const auto length = parseContentLength(lengths.front()->value);
    if (lengths.size() > 1 || !length) return Status::BadRequest;
    r.body = Body::Length;
    r.contentLength = *length;
  }

  const auto hasOption = [&](std::string_view option) { return contains(connectionOptions, option); };
  r.keepAlive = !r.tunnel && !hasOption("close") && (r.minorVersion == 1 || hasOption("keep-alive"));

  for (Field& f : received) {
    const bool removed = equalsIgnoringAsciiCase(f.name, "host") || contains(kHopByHop, f.name) ||
                         (contains(listed, f.name) && !contains(kFraming, f.name));
    if (!removed) r.fields.push_back(std::move(f));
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

std::optional<Status> RequestReader::takeLine(std::string_view line) {
  if (!request_) {
    if (line.empty()) return std::nullopt;  // blank lines before the request line are tolerated
    Request request;
    if (auto failure = parseRequestLine(line, request)) return failure;
    request_ = std::move(request);
    return std::nullopt;
  }
  if (fields_.size() == kMaxFields) return Status::HeaderFieldsTooLarge;
  auto field = parseField(line);
  if (!field) return Status::BadRequest;
  fields_.push_back(std::move(*field));
  return std::nullopt;
}

Step<Request, Status> RequestReader::feed(std::span<const std::byte> piece) {
  const std::size_t before = head_.size();
  const std::size_t take = std::min(piece.size(), kMaxHeadBytes - before);
  head_.append(reinterpret_cast<const char*>(piece.data()), take);
  for (; scanned_ < head_.size(); ++scanned_) {
    const bool afterReturn = scanned_ > lineStart_ && head_[scanned_ - 1] == '\r';
    // Lines end with CR LF only; a lone CR or LF is read differently by
    // different servers.
    if (head_[scanned_] != '\n') {
      if (afterReturn) return Failed<Status>{Status::BadRequest};
      continue;
    }
    if (!afterReturn) return Failed<Status>{Status::BadRequest};
    const std::string_view line(head_.data() + lineStart_, scanned_ - 1 - lineStart_);
    lineStart_ = scanned_ + 1;
    if (request_ && line.empty()) {
      if (auto failure = settleFields(*request_, std::move(fields_))) return Failed<Status>{*failure};
      return Done<Request>{std::move(*request_), scanned_ + 1 - before};
    }
    if (auto failure = takeLine(line)) return Failed<Status>{*failure};
  }
  if (head_.size() == kMaxHeadBytes) return Failed<Status>{request_ ? Status::HeaderFieldsTooLarge : Status::UriTooLong};
  return NeedMore{};
}

std::string encodeUpstreamHead(const Request& request) {
  assert(!request.tunnel);
  std::string head = request.method + " " + request.path + " HTTP/1." + std::to_string(request.minorVersion) + "\r\n";
  head += "Host: " + request.authority + "\r\n";
  for (const Field& f : request.fields) head += f.name + ": " + f.value + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

std::string encodeStatusResponse(Status status) {
  return "HTTP/1.1 " + std::to_string(int(status)) + " " + std::string(reasonPhrase(status)) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace halvirvpn::proxy::http
