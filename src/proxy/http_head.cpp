/*
 * Parses the pieces that HTTP/1.x heads are made of and decides which fields may travel on.
 * HeadLines gathers bytes and gives out lines, parseField() turns a line into a Field, and
 * framingFields() and connectionOptions() then collect what the fields say about the body and the
 * connection. Those collections hold views into the fields they were given, so the fields must
 * outlive them unchanged. isHopByHop() uses the collected options to sort out fields that stay
 * here.
 */
#include "proxy/http_head.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/ascii.h"

namespace halvirvpn::proxy::http {
namespace {

using base::equalsIgnoringAsciiCase;

constexpr std::string_view kVersionPrefix = "HTTP/";

// Removed before forwarding: they describe this hop only. Transfer-Encoding
// and Trailer are not among them: the body travels as it came, so the next
// hop needs its framing. "Close" is a reserved name, and the next hop's
// "Connection: close" would remove it there.
constexpr std::array<std::string_view, 8> kHopByHop{"close",          "connection",         "keep-alive",
                                                    "proxy-authorization", "proxy-authenticate", "proxy-connection",
                                                    "te",             "upgrade"};
// What Connection may not remove: the body's framing.
constexpr std::array<std::string_view, 2> kFraming{"content-length", "transfer-encoding"};

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  // The size test comes first and makes the fixed indexes valid: "HTTP/1.1" has 5 + 3 characters,
  // with the digits at 5 and 7.
  const bool valid = text.size() == kVersionPrefix.size() + 3 && text.starts_with(kVersionPrefix) && isDigit(text[5]) &&
                     text[6] == '.' && isDigit(text[7]);
  if (!valid) return std::nullopt;
  return Version{text[5] - '0', text[7] - '0'};
}

bool isToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || kSymbols.find(c) != std::string_view::npos;
  });
}

std::string_view trimSpaceAndTab(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // For " a b " the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3. The
  // last search cannot fail once the first has found something.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string_view> listElements(std::string_view value) {
  std::vector<std::string_view> elements;
  while (true) {
    const auto comma = value.find(',');
    // Without a comma, npos makes substr() take the whole rest, so the last element needs no
    // special case. "a, ,b" gives "a" and "b".
    if (auto element = trimSpaceAndTab(value.substr(0, comma)); !element.empty()) elements.push_back(element);
    if (comma == std::string_view::npos) return elements;
    value.remove_prefix(comma + 1);
  }
}

bool containsIgnoringCase(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::any_of(names, [&](std::string_view n) { return equalsIgnoringAsciiCase(n, name); });
}

std::optional<Field> parseField(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A space before the colon, or a line that starts with one (an obsolete
  // folded line), is refused: peers that read it differently smuggle messages.
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimSpaceAndTab(line.substr(colon + 1));
  // isToken() refuses an empty name as well as one with a space in it. The value may be empty,
  // since all_of() holds for no characters.
  if (!isToken(name) || !std::ranges::all_of(value, isFieldText)) return std::nullopt;
  return Field{std::string(name), std::string(value)};
}

std::optional<std::uint64_t> parseContentLength(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The test for empty text must precede text[0]. from_chars() reports overflow through `error`
  // and stops at the first non-digit, so "12a" and "5, 5" fail on `stop != end`.
  if (text.empty() || !isDigit(text[0]) || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

FramingFields framingFields(std::span<const Field> fields) {
  FramingFields result;
  for (const Field& f : fields) {
    if (equalsIgnoringAsciiCase(f.name, "content-length")) result.lengths.push_back(f.value);
    if (equalsIgnoringAsciiCase(f.name, "transfer-encoding")) {
      const auto elements = listElements(f.value);
      result.codings.insert(result.codings.end(), elements.begin(), elements.end());
    }
  }
  return result;
}

std::size_t FramingFields::chunkedCount() const {
  return std::size_t(std::ranges::count_if(codings, [](std::string_view c) { return equalsIgnoringAsciiCase(c, "chunked"); }));
}

bool FramingFields::chunkedLast() const {
  // A count of one also proves that codings is not empty, which back() needs. "gzip, chunked"
  // passes; "chunked, gzip" and "chunked, chunked" do not.
  return chunkedCount() == 1 && equalsIgnoringAsciiCase(codings.back(), "chunked");
}

ConnectionOptions connectionOptions(std::span<const Field> fields) {
  ConnectionOptions result;
  for (const Field& f : fields) {
    const bool connection = equalsIgnoringAsciiCase(f.name, "connection");
    if (!connection && !equalsIgnoringAsciiCase(f.name, "proxy-connection")) continue;
    for (std::string_view option : listElements(f.value)) {
      result.options.push_back(option);
      // Proxy-Connection can affect persistence through `options`, but it cannot name further
      // fields for removal.
      if (connection) result.listed.push_back(option);
    }
  }
  return result;
}

bool isHopByHop(std::string_view name, const ConnectionOptions& connection) {
  return containsIgnoringCase(kHopByHop, name) ||
         (containsIgnoringCase(connection.listed, name) && !containsIgnoringCase(kFraming, name));
}

std::size_t HeadLines::append(std::span<const std::byte> piece) {
  const std::size_t before = head_.size();
  // Cannot wrap below zero, because this limit keeps head_ from growing past kMaxHeadBytes.
  const std::size_t take = std::min(piece.size(), kMaxHeadBytes - before);
  head_.append(reinterpret_cast<const char*>(piece.data()), take);
  return before;
}

std::optional<std::string_view> HeadLines::next() {
  // scanned_ persists between calls, so each byte is looked at once however the head is split. A
  // CR at the end of the data is judged when the next byte arrives.
  for (; !malformed_ && scanned_ < head_.size(); ++scanned_) {
    // The first test keeps the look back inside the current line, and off index -1 at the head's
    // start.
    const bool afterReturn = scanned_ > lineStart_ && head_[scanned_ - 1] == '\r';
    if (head_[scanned_] != '\n') {
      malformed_ = afterReturn;
      continue;
    }
    malformed_ = !afterReturn;
    if (malformed_) break;
    // For "ab\r\n" the LF is at 3, so the length is 3 - 1 - 0 = 2 and the next line starts at 4.
    // The view points into head_, so the next append() may invalidate it.
    const std::string_view line(head_.data() + lineStart_, scanned_ - 1 - lineStart_);
    lineStart_ = ++scanned_;
    return line;
  }
  return std::nullopt;
}

// The empty line that ends a head is left to the caller, which may still add fields.
std::string encodeFields(std::span<const Field> fields) {
  std::string text;
  for (const Field& f : fields) text += f.name + ": " + f.value + "\r\n";
  return text;
}

}  // namespace halvirvpn::proxy::http
