#include "netstack/dns.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include "netstack/stack.h"
#include "netstack/wire/bytes.h"

namespace halvirvpn::netstack::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::size_t kMaxReplySize = 4096;
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kRcodeNameError = 3;
constexpr std::chrono::seconds kAttemptTimeout{2};
constexpr int kMaxAttempts = 4;

// Moves `pos` past one encoded name; false when it runs off the message.
bool skipName(std::span<const std::byte> msg, std::size_t& pos) {
  while (pos < msg.size()) {
    auto length = std::uint8_t(msg[pos]);
    if (length == 0) {
      pos += 1;
      return true;
    }
    if ((length & 0xc0) == 0xc0) {  // a compression pointer ends the name
      pos += 2;
      return pos <= msg.size();
    }
    if (length & 0xc0) return false;
    pos += 1 + length;
  }
  return false;
}

std::uint16_t randomId() { return std::uint16_t(std::random_device()()); }

}  // namespace

base::Result<std::vector<std::byte>> encodeQuery(std::uint16_t id, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return base::errorf("lookup {}: invalid host name", name);
  std::vector<std::byte> query(kHeaderSize);
  wire::store16(&query[0], id);
  wire::store16(&query[2], kFlagRecursionDesired);
  wire::store16(&query[4], 1);  // one question
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = std::min(name.find('.', start), name.size());
    std::size_t length = end - start;
    if (length == 0 || length > kMaxLabelLength) return base::errorf("lookup {}: invalid host name", name);
    query.push_back(std::byte(length));
    for (char c : name.substr(start, length)) query.push_back(std::byte(c));
    start = end + 1;
  }
  query.push_back(std::byte(0));
  std::array<std::byte, 4> question;
  wire::store16(&question[0], kTypeA);
  wire::store16(&question[2], kClassIn);
  query.insert(query.end(), question.begin(), question.end());
  return query;
}

std::optional<Answer> parseReply(std::span<const std::byte> msg, std::uint16_t id) {
  if (msg.size() < kHeaderSize || wire::load16(&msg[0]) != id) return std::nullopt;
  std::uint16_t flags = wire::load16(&msg[2]);
  if (!(flags & kFlagResponse) || ((flags >> 11) & 0xf) != 0) return std::nullopt;
  std::uint16_t rcode = flags & 0xf;
  if (rcode == kRcodeNameError) return Answer{Answer::Kind::NoSuchHost, {}};
  if (rcode != 0) return Answer{Answer::Kind::ServerFailure, {}};

  std::size_t questions = wire::load16(&msg[4]), answers = wire::load16(&msg[6]);
  std::size_t pos = kHeaderSize;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!skipName(msg, pos) || pos + 4 > msg.size()) return std::nullopt;
    pos += 4;
  }
  Answer answer;
  for (std::size_t i = 0; i < answers; ++i) {
    if (!skipName(msg, pos) || pos + 10 > msg.size()) return std::nullopt;
    std::uint16_t type = wire::load16(&msg[pos]), klass = wire::load16(&msg[pos + 2]);
    std::size_t length = wire::load16(&msg[pos + 8]);
    pos += 10;
    if (pos + length > msg.size()) return std::nullopt;
    // Aliases (CNAME) come with the A records of their target in the same answer.
    if (type == kTypeA && klass == kClassIn && length == 4) answer.addresses.emplace_back(wire::load32(&msg[pos]));
    pos += length;
  }
  return answer;
}

base::Result<std::vector<base::Ipv4Address>> resolve(const base::ContextPtr& ctx, Stack& stack,
                                                     base::Ipv4Address server, std::string_view name) {
  HALVIRVPN_TRY(encodeQuery(0, name));
  auto dialed = stack.dialUdp({server, kPort});
  if (!dialed) return dialed.error().wrap(fmt::format("lookup {}", name));
  std::unique_ptr<base::DatagramConnection> conn = std::move(*dialed);
  // Cancelling the context ends a read that waits for the server.
  auto callback = ctx->onCancel([&conn] { conn->close(); });
  struct Unhook {
    const base::ContextPtr& ctx;
    base::Context::CallbackId id;
    ~Unhook() { ctx->removeCallback(id); }
  } unhook{ctx, callback};

  std::array<std::byte, kMaxReplySize> reply;
  for (int attempt = 0; attempt < kMaxAttempts && !ctx->done(); ++attempt) {
    std::uint16_t id = randomId();
    auto query = encodeQuery(id, name);
    if (!conn->write(*query).ok()) break;
    auto attemptEnd = base::Clock::now() + kAttemptTimeout;
    if (auto deadline = ctx->deadline()) attemptEnd = std::min(attemptEnd, *deadline);
    conn->setReadDeadline(attemptEnd);
    for (;;) {
      auto n = conn->read(reply);
      if (!n) break;
      auto answer = parseReply(std::span(reply).first(*n), id);
      if (!answer) continue;  // not the answer to this query
      if (answer->kind == Answer::Kind::ServerFailure) return base::errorf("lookup {}: server misbehaving", name);
      if (answer->addresses.empty()) return base::errorf("lookup {}: no such host", name);
      return answer->addresses;
    }
  }
  if (ctx->canceled()) return base::errorf("lookup {}: canceled", name);
  return base::errorf("lookup {}: i/o timeout", name);
}

}  // namespace halvirvpn::netstack::dns
