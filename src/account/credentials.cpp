#include "account/credentials.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "base/secret_memory.h"
#include "base/codec.h"
#include "platform/process.h"

namespace halvirvpn::account {
namespace {

constexpr std::size_t kTotpDigits = 6;

// Standard input as read, wiped when it goes away; one byte beyond the
// larger limit tells an input that is too long.
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() { base::secureZero(bytes_); }

  // Reads at most `limit` bytes; fails with `missing` when standard input
  // is closed and with `failed` when reading it fails.
  base::Status read(const base::ContextPtr& ctx, std::size_t limit, std::string_view missing, std::string_view failed) {
    auto got = platform::readStandardInput(ctx, std::span(bytes_).first(limit));
    if (got) {
      size_ = *got;
      return base::Status::success();
    }
    if (ctx->canceled()) return base::makeError("interrupted while reading standard input");
    return base::makeError(std::string(got.error().notFound() ? missing : failed));
  }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), size_}; }

 private:
  std::array<std::byte, kMaxLoginInputBytes + 1> bytes_{};
  std::size_t size_ = 0;
};

bool isTotpCode(std::string_view code) {
  return code.empty() ||
         (code.size() == kTotpDigits && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// The lines of a two-line input: CR LF counts as LF, and one empty last
// piece (the input ended with a line feed) is dropped.
std::vector<std::string_view> inputLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n')) {
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  if (!text.empty()) lines.push_back(text);
  return lines;
}

}  // namespace

Password::~Password() { base::wipeString(text); }
LoginCredentials::~LoginCredentials() {
  base::wipeString(password);
  base::wipeString(totp);
}

base::Result<Password> readAccountPassword(const base::ContextPtr& ctx) {
  const base::Error invalid("provide one password on standard input");
  Input input;
  HALVIRVPN_TRY(input.read(ctx, kMaxPasswordInputBytes + 1, "provide the password on standard input", invalid.message()));
  std::string_view text = input.text();
  if (text.size() > kMaxPasswordInputBytes) return invalid;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (text.empty() || text.find_first_of("\r\n") != std::string_view::npos) return invalid;
  return Password{std::string(text)};
}

base::Result<LoginCredentials> readAccountLoginCredentials(const base::ContextPtr& ctx, bool twoLines) {
  if (!twoLines) {
    auto password = readAccountPassword(ctx);
    if (!password) return password.error();
    LoginCredentials credentials;
    credentials.password.swap(password->text);
    return credentials;
  }
  constexpr std::string_view kUnreadable = "provide a password and one TOTP code on standard input";
  Input input;
  HALVIRVPN_TRY(input.read(ctx, kMaxLoginInputBytes + 1, "provide the password and TOTP code on standard input", kUnreadable));
  if (input.text().size() > kMaxLoginInputBytes) return base::makeError(std::string(kUnreadable));
  const auto lines = inputLines(input.text());
  if (lines.size() != 2 || lines[0].empty() || lines[0].find('\r') != std::string_view::npos || !isTotpCode(lines[1])) {
    return base::makeError("provide a password and one six-digit TOTP code on standard input");
  }
  LoginCredentials credentials;
  credentials.password.assign(lines[0]);
  credentials.totp.assign(lines[1]);
  return credentials;
}

}  // namespace halvirvpn::account
