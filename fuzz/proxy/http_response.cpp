// The upstream response reader, and the chunked body tracker on what follows
// the head.
//
// Input: one byte whose low bit says whether the request was HEAD and whose
// value chooses how many of the next bytes choose piece sizes (up to 8),
// those sizes, then an upstream's bytes. Fed in those pieces each reader
// answers as it does fed whole and never counts more bytes than it was given;
// a head it reads ends with an empty line and fits the limit. The head the
// client gets reads as the same response.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proxy/chunked_body.h"
#include "proxy/http_response.h"
#include "support/proxy_feed.h"

using namespace halvirvpn;
using namespace halvirvpn::proxy;

namespace {

struct HeadResponseReader : http::ResponseReader {
  HeadResponseReader() : ResponseReader(true) {}
};

template <typename Reader>
void checkResponse(std::span<const std::byte> input, std::span<const std::size_t> sizes) {
  const auto step = feedInPieces<Reader>(input, sizes);
  if (step != feedInPieces<Reader>(input)) __builtin_trap();
  std::size_t headBytes = 0;
  if (const auto* done = std::get_if<Done<http::Response>>(&step)) {
    const http::Response& r = done->value;
    headBytes = done->consumed;
    const std::string_view head(reinterpret_cast<const char*>(input.data()), headBytes);
    if (head.size() > http::kMaxHeadBytes || !head.ends_with("\r\n\r\n")) __builtin_trap();
    // Connection is one more field, and ": " may make a field longer.
    const std::string again = http::encodeClientHead(r, true);
    if (again.size() <= http::kMaxHeadBytes && r.fields.size() + 1 <= http::kMaxFields) {
      const auto reread = feedInPieces<Reader>(bytes(again));
      const auto* same = std::get_if<Done<http::Response>>(&reread);
      if (same == nullptr || same->consumed != again.size() || same->value != r) __builtin_trap();
    }
  }
  const auto body = input.subspan(headBytes);
  const auto chunked = feedInPieces<http::ChunkedBody>(body, sizes);
  if (chunked != feedInPieces<http::ChunkedBody>(body)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool toHead = (data[0] & 1) != 0;
  const std::size_t sizeBytes = std::min(std::size_t((data[0] >> 1) % 9), size - 1);
  const std::vector<std::size_t> sizes(data + 1, data + 1 + sizeBytes);
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data) + 1 + sizeBytes, size - 1 - sizeBytes);
  if (toHead) {
    checkResponse<HeadResponseReader>(input, sizes);
  } else {
    checkResponse<http::ResponseReader>(input, sizes);
  }
  return 0;
}
