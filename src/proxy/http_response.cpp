#include "proxy/http_response.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"

namespace halvirvpn::proxy::http {
namespace {

using base::equalsIgnoringAsciiCase;

bool isStatusCode(std::string_view text) {
  return text.size() == 3 && text[0] >= '1' && text[0] <= '5' &&
         std::ranges::all_of(text.substr(1), isDigit);
}

// HTTP/1.x SP 3DIGIT [SP reason]: an empty reason may lose its space too.
bool parseStatusLine(std::string_view line, Response& r, bool& version0) {
  const auto firstSpace = line.find(' ');
  const auto version = parseVersion(line.substr(0, firstSpace));
  if (!version || version->major != 1 || firstSpace == std::string_view::npos) return false;
  version0 = version->minor == 0;
  const std::string_view rest = line.substr(firstSpace + 1);
  const std::string_view code = rest.substr(0, 3);
  if (!isStatusCode(code) || (rest.size() > 3 && rest[3] != ' ')) return false;
  const std::string_view reason = rest.size() > 3 ? rest.substr(4) : std::string_view();
  if (!std::ranges::all_of(reason, isFieldText)) return false;
  r.code = std::uint16_t((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  r.reason = std::string(reason);
  return true;
}

// The body's framing by RFC 9112 section 6.3, in its order; false when the
// upstream's framing cannot be trusted.
bool settleFraming(Response& r, const FramingFields& framing, bool toHead, bool version0) {
  if (toHead || r.interim() || r.code == 204 || r.code == 304) return true;
  if (!framing.codings.empty()) {
    // An HTTP/1.0 sender cannot have meant chunked, and a body chunked twice
    // is not worth guessing about. Chunked elsewhere than last, or not at
    // all, leaves the end to the connection's close.
    if (version0 || framing.chunkedCount() > 1) return false;
    r.body = framing.chunkedLast() ? Body::Chunked : Body::UntilClose;
    return true;
  }
  if (framing.lengths.empty()) {
    r.body = Body::UntilClose;
    return true;
  }
  // Repeats of one value, in fields or in a list, are one length; any other
  // difference is a response that could be cut two ways.
  std::optional<std::uint64_t> length;
  for (std::string_view value : framing.lengths) {
    for (std::string_view element : listElements(value)) {
      const auto parsed = parseContentLength(element);
      if (!parsed || (length && *length != *parsed)) return false;
      length = parsed;
    }
  }
  if (!length) return false;
  r.body = Body::Length;
  r.contentLength = *length;
  return true;
}

bool settleFields(Response& r, std::vector<Field> received, bool toHead, bool version0) {
  const FramingFields framing = framingFields(received);
  if (!settleFraming(r, framing, toHead, version0)) return false;
  const ConnectionOptions connection = connectionOptions(received);
  bool lengthGiven = false;
  for (Field& f : received) {
    if (isHopByHop(f.name, connection)) continue;
    const bool isLength = equalsIgnoringAsciiCase(f.name, "content-length");
    // Beside Transfer-Encoding a length is wrong; a framing one goes once,
    // in a form every client reads.
    if (isLength && !framing.codings.empty()) continue;
    if (isLength && r.body == Body::Length) {
      if (std::exchange(lengthGiven, true)) continue;
      f.value = std::to_string(r.contentLength);
    }
    r.fields.push_back(std::move(f));
  }
  return true;
}

}  // namespace

Step<Response, Status> ResponseReader::feed(std::span<const std::byte> piece) {
  const Failed<Status> badGateway{Status::BadGateway};
  const std::size_t before = lines_.append(piece);
  while (const auto line = lines_.next()) {
    if (!response_) {
      Response response;
      if (!parseStatusLine(*line, response, fromVersion0_)) return badGateway;
      response_ = std::move(response);
    } else if (line->empty()) {
      if (!settleFields(*response_, std::move(fields_), toHead_, fromVersion0_)) return badGateway;
      return Done<Response>{std::move(*response_), lines_.taken() - before};
    } else {
      auto field = parseField(*line);
      if (!field || fields_.size() == kMaxFields) return badGateway;
      fields_.push_back(std::move(*field));
    }
  }
  if (lines_.malformed() || lines_.full()) return badGateway;
  return NeedMore{};
}

std::string encodeClientHead(const Response& response, bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(response.code) + " " + response.reason + "\r\n" +
                     encodeFields(response.fields);
  if (!response.interim()) head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  return head + "\r\n";
}

}  // namespace halvirvpn::proxy::http
