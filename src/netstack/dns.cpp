/*
 * Turns a host name into IPv4 addresses by sending an A query through the stack and picking the
 * matching reply out of what arrives. resolve() drives the exchange: each attempt sends a query
 * under a newly drawn id, and parseReply() judges every datagram read until one answers or the
 * attempt's time is up. Names in a reply go through readName(), which lower-cases them, so they
 * compare with the canonical query name by plain equality.
 */
#include "netstack/dns.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <string>

#include "base/ascii.h"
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
// Four attempts of two seconds keep a lookup waiting about eight seconds at most; the context's
// deadline can shorten that.
constexpr int kMaxAttempts = 4;

constexpr std::uint16_t kTypeCname = 5;

// Reads the encoded name at `pos` into lower-case dotted form, following
// compression pointers, and moves `pos` past the name as written there.
// Pointers must point backwards and names stay within the length limit, so
// a hostile message cannot make this loop.
bool readName(std::span<const std::byte> msg, std::size_t& pos, std::string& name) {
  name.clear();
  // `at` walks the message, jumps included, while `pos` moves just once: past the first pointer,
  // or past the final zero if there was none.
  std::size_t at = pos;
  bool jumped = false;
  while (at < msg.size()) {
    auto length = std::uint8_t(msg[at]);
    if (length == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    // The two top bits mark a pointer and the other 14 give an offset from the start of the
    // message: 0xc0 0x0c leads to 12, the first byte after the header.
    if ((length & 0xc0) == 0xc0) {
      if (at + 2 > msg.size()) return false;
      std::size_t target = std::size_t(wire::load16(&msg[at]) & 0x3fff);
      // Pointers that lead straight to pointers strictly descend. One may still return to labels
      // already read, such as a label at 12 followed by a pointer at 14 back to 12; each round
      // then lengthens the name until the length check below refuses it.
      if (target >= at) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    // A label with just one of the two top bits set is refused, as is one that would run past the
    // message.
    if (length & 0xc0 || at + 1 + length > msg.size()) return false;
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < length; ++i) name.push_back(base::toLowerAscii(char(msg[at + 1 + i])));
    if (name.size() > kMaxNameLength) return false;
    at += 1 + length;
  }
  return false;
}

// The name as it appears in a reply: lower case, without a trailing dot.
std::string canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return base::toLowerAscii(name);
}

struct Record {
  std::string owner;
  std::uint16_t type = 0, klass = 0;
  std::size_t dataPos = 0, dataLength = 0;
};

std::uint16_t randomId() { return std::uint16_t(std::random_device()()); }

}  // namespace

base::Result<std::vector<std::byte>> encodeQuery(std::uint16_t id, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return base::errorf("lookup {}: invalid host name", name);
  std::vector<std::byte> query(kHeaderSize);
  wire::store16(&query[0], id);
  wire::store16(&query[2], kFlagRecursionDesired);
  wire::store16(&query[4], 1);  // one question
  // The bound includes name.size() so an empty last label is seen: "a.." loses one dot above, then
  // start reaches 2 in "a." and the zero length is refused. For "a.bc", start goes 0, 2, 5 and the
  // loop ends.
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

std::optional<Answer> parseReply(std::span<const std::byte> msg, std::uint16_t id, std::string_view queryName) {
  if (msg.size() < kHeaderSize || wire::load16(&msg[0]) != id) return std::nullopt;
  std::uint16_t flags = wire::load16(&msg[2]);
  // Must be a response, with opcode 0 (a standard query) in bits 11 to 14.
  if (!(flags & kFlagResponse) || ((flags >> 11) & 0xf) != 0) return std::nullopt;

  // Only a reply that repeats our one question answers it, whatever its code.
  const std::string name = canonicalName(queryName);
  std::size_t pos = kHeaderSize;
  std::string questionName;
  if (wire::load16(&msg[4]) != 1 || !readName(msg, pos, questionName) || pos + 4 > msg.size()) return std::nullopt;
  if (questionName != name || wire::load16(&msg[pos]) != kTypeA || wire::load16(&msg[pos + 2]) != kClassIn) {
    return std::nullopt;
  }
  pos += 4;

  std::uint16_t rcode = flags & 0xf;
  if (rcode == kRcodeNameError) return Answer{Answer::Kind::NoSuchHost, {}};
  if (rcode != 0) return Answer{Answer::Kind::ServerFailure, {}};

  std::vector<Record> records;
  // The count comes from the header, but every record must fit in the message, so an inflated
  // count ends in nullopt. After the owner's name come 10 fixed bytes, with the data length in the
  // last two.
  for (std::size_t i = wire::load16(&msg[6]); i > 0; --i) {
    Record& record = records.emplace_back();
    if (!readName(msg, pos, record.owner) || pos + 10 > msg.size()) return std::nullopt;
    record.type = wire::load16(&msg[pos]);
    record.klass = wire::load16(&msg[pos + 2]);
    record.dataLength = wire::load16(&msg[pos + 8]);
    record.dataPos = pos + 10;
    pos = record.dataPos + record.dataLength;
    if (pos > msg.size()) return std::nullopt;
  }

  // The names that stand for the query: itself and, link by link, the
  // targets of the aliases (CNAME) in this answer, in any order.
  std::vector<std::string> names{name};
  const auto isName = [&names](const std::string& owner) {
    return std::find(names.begin(), names.end(), owner) != names.end();
  };
  // Passes repeat until one adds no name. For query a with records b to c, then a to b, the first
  // pass adds b, the second c and the third nothing. Names already listed aren't added again, so
  // circular aliases end as well.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Record& record : records) {
      if (record.type != kTypeCname || record.klass != kClassIn || !isName(record.owner)) continue;
      std::size_t targetPos = record.dataPos;
      std::string target;
      // The alias target must fill the record's data exactly; a name that stops short or runs over
      // makes the whole reply malformed.
      if (!readName(msg, targetPos, target) || targetPos != record.dataPos + record.dataLength) return std::nullopt;
      if (!isName(target)) {
        names.push_back(std::move(target));
        grew = true;
      }
    }
  }

  Answer answer;
  for (const Record& record : records) {
    if (record.type == kTypeA && record.klass == kClassIn && record.dataLength == 4 && isName(record.owner)) {
      answer.addresses.emplace_back(wire::load32(&msg[record.dataPos]));
    }
  }
  // May hold no addresses, for example when the name exists without A records; resolve() reports
  // that as no such host.
  return answer;
}

base::Result<std::vector<base::Ipv4Address>> resolve(const base::ContextPtr& ctx, Stack& stack,
                                                     base::Ipv4Address server, std::string_view name) {
  // Refuses a bad name before a connection is opened. Validity doesn't depend on the id, so the
  // queries built in the loop can be dereferenced unchecked.
  HALVIRVPN_TRY(encodeQuery(0, name));
  auto dialed = stack.dialUdp({server, kPort});
  if (!dialed) return dialed.error().wrap(fmt::format("lookup {}", name));
  std::unique_ptr<base::DatagramConnection> conn = std::move(*dialed);
  // Cancelling the context ends a read that waits for the server.
  auto callback = ctx->onCancel([&conn] { conn->close(); });
  // Declared after conn and so destroyed before it: the callback, which refers to conn, is removed
  // on every return while conn still exists.
  struct Unhook {
    const base::ContextPtr& ctx;
    base::Context::CallbackId id;
    ~Unhook() { ctx->removeCallback(id); }
  } unhook{ctx, callback};

  std::array<std::byte, kMaxReplySize> reply;
  for (int attempt = 0; attempt < kMaxAttempts && !ctx->done(); ++attempt) {
    // With a new id, a late reply to an earlier attempt fails the id check unless the two ids
    // happen to coincide.
    std::uint16_t id = randomId();
    auto query = encodeQuery(id, name);
    if (!conn->write(*query).ok()) break;
    // Fixed once per attempt, not per read, so datagrams that don't match can't prolong the wait.
    auto attemptEnd = base::Clock::now() + kAttemptTimeout;
    if (auto deadline = ctx->deadline()) attemptEnd = std::min(attemptEnd, *deadline);
    conn->setReadDeadline(attemptEnd);
    for (;;) {
      auto n = conn->read(reply);
      if (!n) break;
      auto answer = parseReply(std::span(reply).first(*n), id, name);
      if (!answer) continue;  // not the answer to this query
      if (answer->kind == Answer::Kind::ServerFailure) return base::errorf("lookup {}: server misbehaving", name);
      if (answer->addresses.empty()) return base::errorf("lookup {}: no such host", name);
      return answer->addresses;
    }
  }
  // An expired deadline, a failed write and used-up attempts all end in the timeout message below.
  if (ctx->canceled()) return base::errorf("lookup {}: canceled", name);
  return base::errorf("lookup {}: i/o timeout", name);
}

}  // namespace halvirvpn::netstack::dns
