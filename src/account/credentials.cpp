#include "account/credentials.h"

#include <algorithm>
#include <vector>

#include "base/codec.h"

namespace halvirvpn::account {
namespace {

constexpr std::size_t kTotpDigits = 6;

// Reads until the end of input or until `limit` bytes are held; nullopt on a
// read error. The buffer is reserved up front so no copy of it is left behind.
std::optional<std::string> readUpTo(std::istream& in, std::size_t limit) {
  std::string data;
  data.reserve(limit);
  char chunk[256];
  while (data.size() < limit) {
    in.read(chunk, std::streamsize(std::min(sizeof chunk, limit - data.size())));
    data.append(chunk, std::size_t(in.gcount()));
    if (in.bad()) {
      base::secureZero(chunk, sizeof chunk);
      base::secureZero(data);
      return std::nullopt;
    }
    if (in.eof()) break;
  }
  base::secureZero(chunk, sizeof chunk);
  return data;
}

bool isTotpCode(std::string_view code) {
  return code.empty() ||
         (code.size() == kTotpDigits && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

}  // namespace

Password::~Password() { base::secureZero(text); }
LoginCredentials::~LoginCredentials() {
  base::secureZero(password);
  base::secureZero(totp);
}

base::Result<Password> readAccountPassword(std::istream& in) {
  const base::Error invalid("provide one password on standard input");
  auto data = readUpTo(in, kMaxPasswordInputBytes + 1);
  if (!data) return invalid;
  Password password{std::move(*data)};
  if (password.text.size() > kMaxPasswordInputBytes) return invalid;
  if (password.text.ends_with('\n')) password.text.pop_back();
  if (password.text.ends_with('\r')) password.text.pop_back();
  if (password.text.empty() || password.text.find_first_of("\r\n") != std::string::npos) return invalid;
  return password;
}

base::Result<LoginCredentials> readAccountLoginCredentials(std::istream& in, bool twoLines) {
  if (!twoLines) {
    auto password = readAccountPassword(in);
    if (!password) return password.error();
    LoginCredentials credentials;
    credentials.password = std::move(password->text);
    return credentials;
  }
  auto data = readUpTo(in, kMaxLoginInputBytes + 1);
  if (!data || data->size() > kMaxLoginInputBytes) {
    if (data) base::secureZero(*data);
    return base::makeError("provide a password and one TOTP code on standard input");
  }
  // CRLF pairs become LF; then split at LF, dropping one empty last piece.
  std::string text;
  text.reserve(data->size());
  for (std::size_t i = 0; i < data->size(); ++i) {
    if ((*data)[i] == '\r' && i + 1 < data->size() && (*data)[i + 1] == '\n') continue;
    text.push_back((*data)[i]);
  }
  base::secureZero(*data);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (auto lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    lines.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  lines.push_back(rest);
  if (lines.back().empty()) lines.pop_back();

  const bool valid = lines.size() == 2 && !lines[0].empty() && lines[0].find('\r') == std::string_view::npos &&
                     isTotpCode(lines[1]);
  LoginCredentials credentials;
  if (valid) {
    credentials.password.reserve(lines[0].size());
    credentials.password.assign(lines[0]);
    credentials.totp.assign(lines[1]);
  }
  base::secureZero(text);
  if (!valid) return base::makeError("provide a password and one six-digit TOTP code on standard input");
  return credentials;
}

}  // namespace halvirvpn::account
