// The HTTP proxy request reader.
//
// Input: one byte that says how many of the next bytes choose piece sizes
// (up to 8), those sizes, then a client's bytes. Fed in those pieces the
// reader answers as it does fed whole and never counts more bytes than it
// was given; a head it reads ends with an empty line and fits the limit. The
// upstream head of a request, with its target made absolute again, reads as
// the same request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proxy/http_request.h"
#include "support/proxy_feed.h"

using namespace halvirvpn;
using namespace halvirvpn::proxy;

namespace {

std::span<const std::byte> asBytes(const std::string& text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// What a client would send for `r`: the upstream head with the target in
// absolute form (or, for a tunnel, CONNECT with the fields kept).
std::string asProxyRequest(const http::Request& r) {
  if (!r.tunnel) {
    std::string head = http::encodeUpstreamHead(r);
    head.replace(r.method.size() + 1, r.path.size(), "http://" + r.authority + r.path);
    return head;
  }
  std::string head = r.method + " " + r.authority + " HTTP/1." + std::to_string(r.minorVersion) + "\r\nHost: " +
                     r.authority + "\r\n";
  for (const http::Field& f : r.fields) head += f.name + ": " + f.value + "\r\n";
  return head + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t sizeBytes = std::min(std::size_t(data[0] % 9), size - 1);
  const std::vector<std::size_t> sizes(data + 1, data + 1 + sizeBytes);
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data) + 1 + sizeBytes, size - 1 - sizeBytes);

  const auto step = feedInPieces<http::RequestReader>(input, sizes);
  if (step != feedInPieces<http::RequestReader>(input)) __builtin_trap();
  const auto* done = std::get_if<Done<http::Request>>(&step);
  if (done == nullptr) return 0;
  const http::Request& r = done->value;
  const std::string_view head(reinterpret_cast<const char*>(input.data()), done->consumed);
  if (head.size() > http::kMaxHeadBytes || !head.ends_with("\r\n\r\n")) __builtin_trap();

  // Written back as a client would send it, it reads as the same request;
  // only persistence may differ, as the upstream head asks to close. Host and
  // Connection are two more fields, and ": " may make a field longer.
  const std::string again = asProxyRequest(r);
  if (again.size() <= http::kMaxHeadBytes && r.fields.size() + 2 <= http::kMaxFields) {
    const auto reread = feedInPieces<http::RequestReader>(asBytes(again));
    const auto* same = std::get_if<Done<http::Request>>(&reread);
    if (same == nullptr || same->consumed != again.size()) __builtin_trap();
    http::Request expected = r;
    expected.keepAlive = same->value.keepAlive;
    if (same->value != expected) __builtin_trap();
  }
  return 0;
}
