// RFC 3986 URL parsing on uriparser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvirvpn::http {

struct Url {
  std::string scheme;    // lower case
  std::optional<std::string> userInfo;
  std::string host;      // without brackets for an IPv6 literal
  bool hostIsIpLiteral = false;
  std::optional<std::uint16_t> port;
  std::string path;      // as written, "" or beginning with "/"
  std::optional<std::string> query;     // after "?", present even when empty
  std::optional<std::string> fragment;  // after "#", present even when empty

  // An absolute URL; the error message is the parser's own description.
  static base::Result<Url> parse(std::string_view text);
};

}  // namespace halvirvpn::http
