#include "base/json.h"

#include <cctype>

#include "base/secret_memory.h"

namespace halvirvpn::base::json {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isJsonSpace(text[pos])) ++pos;
  return pos;
}

// End of the string that opens at `pos`, just past its closing quote (or the
// end of the text when it is never closed).
std::size_t stringEnd(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// End of the value that starts at `pos`, found by its delimiters alone; the
// parser then judges whether that stretch really is one valid value.
std::size_t valueEnd(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  char first = text[pos];
  if (first == '"') return stringEnd(text, pos);
  if (first == '{' || first == '[') {
    int depth = 0;
    while (pos < text.size()) {
      char c = text[pos];
      if (c == '"') {
        pos = stringEnd(text, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return pos + 1;
      ++pos;
    }
    return pos;
  }
  // A literal or number runs to the next delimiter; a stray delimiter is
  // handed to the parser on its own so that it names it.
  std::size_t end = pos;
  while (end < text.size() && !isJsonSpace(text[end]) && std::string_view(",:[]{}\"").find(text[end]) == std::string_view::npos) ++end;
  return end == pos ? pos + 1 : end;
}

// The reader's description without the library's "[json.exception...] " tag.
std::string readerMessage(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

template <typename J>
Result<J> parseOne(std::string_view text) {
  // The reader takes a NUL byte for the end of the text, so "1<NUL>x" would
  // read as 1; no JSON text holds one outside an escape.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error("unexpected NUL byte at offset " + std::to_string(nul));
  }
  std::size_t start = skipSpace(text, 0);
  std::size_t end = valueEnd(text, start);
  J value;
  try {
    value = J::parse(text.substr(0, end));
  } catch (const nlohmann::json::exception& e) {
    return Error(readerMessage(e));
  }
  std::size_t next = skipSpace(text, end);
  if (next == text.size()) return value;
  // Something follows: another complete value, or a syntax error.
  try {
    [[maybe_unused]] J second = J::parse(text.substr(next, valueEnd(text, next) - next));
  } catch (const nlohmann::json::exception& e) {
    return Error(readerMessage(e));
  }
  return Error("multiple JSON values");
}

// The reader copies the raw characters of each token into a scratch buffer of
// its own, in ordinary memory: one that grows frees the old buffer with the
// start of a long token in it, and the last one keeps what it held. Read as
// the middle item of ["<padding>", text, "<padding>"], the padding being as
// long as the text, that buffer reaches its full size before the text and
// ends overwritten by the padding read last, so no piece of a secret stays.
template <typename J>
Result<J> parseSecretOne(std::string_view text) {
  SecretString padded;
  padded.reserve(3 * text.size() + 10);
  const auto pad = [&] { (padded += '"').append(text.size(), ' ') += '"'; };
  padded += '[';
  pad();
  (padded += ',') += text;
  padded += ',';
  pad();
  padded += ']';
  J items = J::parse(padded, nullptr, /*allow_exceptions=*/false);
  // One value in the text makes three items; a text of several makes more.
  if (!items.is_array() || items.size() != 3) return Error("invalid JSON");
  return std::move(items[1]);
}

// Writes `c` as the escape the output rules ask for, or as itself.
template <typename Text>
void appendEscaped(Text& out, std::string_view text, std::size_t& i) {
  char c = text[i];
  if (c == '<') {
    out += "\\u003c";
  } else if (c == '>') {
    out += "\\u003e";
  } else if (c == '&') {
    out += "\\u0026";
  } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
    out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
    i += 2;
  } else {
    out.push_back(c);
  }
}

// The library writes these characters only inside strings, so escaping the
// whole compact text touches nothing else.
std::string escapeForOutput(std::string_view compactText) {
  std::string out;
  out.reserve(compactText.size());
  for (std::size_t i = 0; i < compactText.size(); ++i) appendEscaped(out, compactText, i);
  return out;
}

template <typename J>
std::string encodeValue(const J& value) {
  // Invalid UTF-8 in a string becomes U+FFFD instead of failing the output.
  return escapeForOutput(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

Result<Json> parse(std::string_view text) { return parseOne<Json>(text); }
Result<OrderedJson> parseOrdered(std::string_view text) { return parseOne<OrderedJson>(text); }

std::string encode(const Json& value) { return encodeValue(value); }
std::string encode(const OrderedJson& value) { return encodeValue(value); }

Result<SecretJson> parseSecret(std::string_view text) { return parseSecretOne<SecretJson>(text); }
Result<SecretOrderedJson> parseSecretOrdered(std::string_view text) {
  return parseSecretOne<SecretOrderedJson>(text);
}

Result<std::string> compact(std::string_view text) {
  // The text may be a request carrying a password: the check and the writing
  // work in wiping memory, and only the finished text leaves.
  HALVIRVPN_TRY(parseSecret(text));
  SecretString out;
  out.reserve(text.size());
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        out.push_back(c);
        out.push_back(text[++i]);
        continue;
      }
      if (c == '"') inString = false;
      appendEscaped(out, text, i);
    } else if (!isJsonSpace(c)) {
      if (c == '"') inString = true;
      out.push_back(c);
    }
  }
  return std::string(out.data(), out.size());
}

}  // namespace halvirvpn::base::json
