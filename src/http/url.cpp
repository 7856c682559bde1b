#include "http/url.h"

#include <algorithm>

#include <uriparser/Uri.h>

#include "base/address.h"
#include "base/ascii.h"

namespace halvirvpn::http {
namespace {

std::string rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

bool rangeSet(const UriTextRangeA& range) { return range.first != nullptr; }

// The parser's result, whose members it allocates once parsing succeeded.
struct ParsedUri {
  UriUriA uri{};
  bool parsed = false;
  ~ParsedUri() {
    if (parsed) uriFreeUriMembersA(&uri);
  }
};

}  // namespace

base::Result<Url> Url::parse(std::string_view text) {
  // uriparser wants a terminated buffer; keep it alive while ranges point into it.
  const std::string buffer(text);
  ParsedUri parsed;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&parsed.uri, buffer.data(), buffer.data() + buffer.size(), &errorPos) != URI_SUCCESS) {
    return base::Error(fmt::format("invalid URL syntax at offset {}", errorPos ? errorPos - buffer.data() : 0));
  }
  parsed.parsed = true;
  const UriUriA* uri = &parsed.uri;
  if (!rangeSet(uri->scheme)) return base::Error("missing protocol scheme");

  Url url;
  url.scheme = base::toLowerAscii(rangeText(uri->scheme));
  if (rangeSet(uri->userInfo)) url.userInfo = rangeText(uri->userInfo);
  url.host = rangeText(uri->hostText);
  url.hostIsIpLiteral =
      uri->hostData.ip4 != nullptr || uri->hostData.ip6 != nullptr || rangeSet(uri->hostData.ipFuture);
  if (auto port = rangeText(uri->portText); !port.empty()) {
    url.port = base::parsePort(port);
    if (!url.port) return base::Error("invalid port");
  }

  // Path, query and fragment are cut from the text itself so that they stay
  // exactly as written (the parser splits the path into segments).
  std::string_view rest = std::string_view(buffer).substr(url.scheme.size() + 1);
  if (rest.starts_with("//")) rest = rest.substr(std::min(rest.find_first_of("/?#", 2), rest.size()));
  auto fragmentAt = rest.find('#');
  if (fragmentAt != std::string_view::npos) {
    url.fragment = std::string(rest.substr(fragmentAt + 1));
    rest = rest.substr(0, fragmentAt);
  }
  auto queryAt = rest.find('?');
  if (queryAt != std::string_view::npos) {
    url.query = std::string(rest.substr(queryAt + 1));
    rest = rest.substr(0, queryAt);
  }
  url.path = std::string(rest);
  return url;
}

}  // namespace halvirvpn::http
