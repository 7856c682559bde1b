// What the heads of HTTP/1.x requests (http_request.h) and responses
// (http_response.h) share (RFC 9110, RFC 9112): their limits, their fields,
// the token and line rules, persistence options and the body's framing.
// Threads: none (see step.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvirvpn::proxy::http {

inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxFields = 100;

// The answers the proxy gives itself, for a request it refuses or cannot
// carry out; the connection closes after.
enum class Status : std::uint16_t {
  BadRequest = 400,
  Forbidden = 403,                // a destination the node does not forward to
  UriTooLong = 414,               // the request line alone fills the head's room
  HeaderFieldsTooLarge = 431,     // the fields do, or there are too many
  NotImplemented = 501,           // a scheme other than http, or an IPv6 host
  BadGateway = 502,               // the destination could not be reached, or answered nonsense
  ServiceUnavailable = 503,       // the tunnel is down
  GatewayTimeout = 504,           // the destination did not answer in time
  VersionNotSupported = 505,      // HTTP/ with a major version other than 1
};

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// How the body that follows a head ends.
enum class Body {
  None,
  Length,      // after contentLength bytes
  Chunked,     // after the last chunk and the trailer section (chunked_body.h)
  UntilClose,  // when the sender closes its connection: responses only
};

// HTTP/major.minor, one digit each.
struct Version {
  int major = 1;
  int minor = 1;
};
std::optional<Version> parseVersion(std::string_view text);

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isVisibleAscii(char c) { return c > ' ' && c < '\x7f'; }
// What field values, reason phrases and chunk extensions may hold: tabs,
// spaces, visible ASCII and bytes above 0x7f, so no CR or LF.
inline bool isFieldText(char c) { return c == '\t' || c == ' ' || isVisibleAscii(c) || (c & 0x80) != 0; }
bool isToken(std::string_view text);
// Spaces and tabs around `text` removed.
std::string_view trimSpaceAndTab(std::string_view text);
// The elements of a comma-separated list field, trimmed, empty ones skipped.
std::vector<std::string_view> listElements(std::string_view value);
bool containsIgnoringCase(std::span<const std::string_view> names, std::string_view name);
// "name: value" with the value trimmed; nullopt for anything else, such as
// an obsolete folded line.
std::optional<Field> parseField(std::string_view line);
// Decimal digits only, within 64 bits.
std::optional<std::uint64_t> parseContentLength(std::string_view text);

// The framing fields of a head as received.
struct FramingFields {
  std::vector<std::string_view> codings;  // of every Transfer-Encoding, in order
  std::vector<std::string_view> lengths;  // every Content-Length value as written
  std::size_t chunkedCount() const;
  // Chunked ends the codings, and comes once: the body's end is known.
  bool chunkedLast() const;
};
FramingFields framingFields(std::span<const Field> fields);

// What the Connection fields of a head say, and what they take away.
struct ConnectionOptions {
  std::vector<std::string_view> options;  // of Connection and the older Proxy-Connection
  std::vector<std::string_view> listed;   // names Connection removes: Connection's own options
  bool has(std::string_view option) const { return containsIgnoringCase(options, option); }
};
ConnectionOptions connectionOptions(std::span<const Field> fields);

// Whether a field describes this hop only and stays here: the fixed
// hop-by-hop names and those Connection lists, but never the body's framing
// (Content-Length, Transfer-Encoding), which travels with the body.
bool isHopByHop(std::string_view name, const ConnectionOptions& connection);

// Splits a head into lines as its bytes arrive, keeping at most kMaxHeadBytes.
// Lines end with CR LF only: a lone CR or LF is read differently by
// different peers, so it makes the head malformed.
class HeadLines {
 public:
  // Takes what fits of `piece`; returns the head's size before.
  std::size_t append(std::span<const std::byte> piece);
  // The next complete line without its CR LF; nullopt when there is none yet
  // or the head is malformed.
  std::optional<std::string_view> next();
  bool malformed() const { return malformed_; }
  bool full() const { return head_.size() == kMaxHeadBytes; }
  // The head's bytes up to the end of the last line given out.
  std::size_t taken() const { return lineStart_; }

 private:
  std::string head_;
  std::size_t scanned_ = 0;  // bytes of head_ looked at
  std::size_t lineStart_ = 0;
  bool malformed_ = false;
};

// The line and fields of a head as they go out: each field as "name: value".
std::string encodeFields(std::span<const Field> fields);

}  // namespace halvirvpn::proxy::http
