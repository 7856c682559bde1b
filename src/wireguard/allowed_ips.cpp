/*
 * Finds the peer for an address by longest matching prefix, and converts prefixes to and from
 * text. Insertion and removal keep the tables of each address family in step with its list of
 * lengths in use, and lookup masks the address to each listed length in turn until a table holds
 * the result. Stored prefixes must therefore have their host bits cleared, as parsing leaves them.
 * Nothing here locks, so callers must keep changes apart from lookups.
 */
#include "wireguard/allowed_ips.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <unordered_map>

#include "base/address.h"
#include "base/text.h"

namespace halvirvpn::wireguard {
namespace {

using Address = std::array<std::uint8_t, 16>;  // IPv4 in the first four bytes

// Bytes past the prefix stay zero, including the twelve that IPv4 does not use, so equal prefixes
// compare and hash equal.
Address masked(std::span<const std::uint8_t> address, int length) {
  Address out{};
  const int whole = length / 8;
  std::copy_n(address.begin(), whole, out.begin());
  // For length 20, two bytes are copied and the third is masked with 0xff00 >> 4, cut to 0xf0.
  // Length 128 must skip this step, as there is no out[16].
  if (length % 8) out[whole] = address[whole] & static_cast<std::uint8_t>(0xff00 >> (length % 8));
  return out;
}

struct AddressHash {
  std::size_t operator()(const Address& address) const {
    std::uint64_t low, high;
    std::memcpy(&low, address.data(), sizeof(low));
    std::memcpy(&high, address.data() + sizeof(low), sizeof(high));
    const std::uint64_t mixed = (low ^ (high * 0xc2b2ae3d27d4eb4fULL)) * 0x9e3779b97f4a7c15ULL;
    // The low bits of a product depend only on the low bits of its factors; the shift mixes higher
    // ones into them.
    return static_cast<std::size_t>(mixed ^ (mixed >> 29));
  }
};

}  // namespace

// Has one table per length from 0 to `bits` inclusive, so 33 for IPv4, with the default route in
// table 0. The peers are not owned: removePeer must run before a peer is destroyed, or lookup
// would return a dangling pointer.
struct AllowedIps::Family {
  explicit Family(int bits) : byLength(static_cast<std::size_t>(bits) + 1) {}
  std::vector<std::unordered_map<Address, Peer*, AddressHash>> byLength;
  std::vector<int> lengths;  // those with prefixes, longest first
};

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = base::IpAddress::parse(text.substr(0, slash));
  const std::string_view lengthText = text.substr(slash + 1);
  IpPrefix prefix;
  if (!address || lengthText.size() > 3) return std::nullopt;
  const auto length = base::parseDecimal<decltype(prefix.length)>(lengthText);
  if (!length) return std::nullopt;
  prefix.length = *length;
  prefix.v6 = !address->isV4;
  if (prefix.length < 0 || prefix.length > prefix.bits()) return std::nullopt;
  if (address->isV4) {
    auto bytes = address->v4.bytes();
    std::copy(bytes.begin(), bytes.end(), prefix.address.begin());
  } else {
    prefix.address = address->v6;
  }
  for (int i = prefix.length; i < prefix.bits(); ++i) prefix.address[i / 8] &= ~(1u << (7 - i % 8));
  return prefix;
}

std::string IpPrefix::toString() const {
  std::string text;
  if (!v6) {
    text = base::Ipv4Address(address[0], address[1], address[2], address[3]).toString();
  } else {
    // Groups in lower-case hex; the longest run of two or more zero groups
    // becomes "::".
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
      if (address[2 * i] || address[2 * i + 1]) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && !address[2 * j] && !address[2 * j + 1]) ++j;
      // The strict comparison keeps the first of equally long runs.
      if (j - i > bestLength && j - i >= 2) bestStart = i, bestLength = j - i;
      i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        text += "::";
        // The loop's own increment takes the last step over the run.
        i += bestLength - 1;
        continue;
      }
      if (!text.empty() && text.back() != ':') text += ':';
      unsigned group = unsigned(address[2 * i]) << 8 | address[2 * i + 1];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned digit = (group >> shift) & 0xf;
        // Leading zeros are dropped but the last digit is always written: 0x00a0 gives "a0" and 0
        // gives "0".
        if (digit || started || shift == 0) text += kHex[digit], started = true;
      }
    }
  }
  return text + "/" + std::to_string(length);
}

AllowedIps::AllowedIps() { clear(); }
AllowedIps::~AllowedIps() = default;

void AllowedIps::insert(const IpPrefix& prefix, Peer* peer) {
  Family& family = familyOf(prefix.v6);
  family.byLength[prefix.length][prefix.address] = peer;
  auto at = std::lower_bound(family.lengths.begin(), family.lengths.end(), prefix.length, std::greater<>());
  if (at == family.lengths.end() || *at != prefix.length) family.lengths.insert(at, prefix.length);
}

void AllowedIps::removePeer(const Peer* peer) {
  for (Family* family : {v4_.get(), v6_.get()}) {
    for (int length : family->lengths) {
      std::erase_if(family->byLength[length], [peer](const auto& entry) { return entry.second == peer; });
    }
    // Done after the loop above, since erasing from `lengths` while walking it would invalidate
    // the iterators.
    std::erase_if(family->lengths, [family](int length) { return family->byLength[length].empty(); });
  }
}

void AllowedIps::clear() {
  v4_ = std::make_unique<Family>(32);
  v6_ = std::make_unique<Family>(128);
}

Peer* AllowedIps::lookup(std::span<const std::uint8_t> address) const {
  // Any size other than 16 counts as IPv4, so the span must then hold at least four bytes.
  const Family& family = familyOf(address.size() == 16);
  for (int length : family.lengths) {
    const auto& table = family.byLength[length];
    if (auto found = table.find(masked(address, length)); found != table.end()) return found->second;
  }
  return nullptr;
}

// In address order, a shorter prefix before the longer ones inside it; IPv4 first.
std::vector<IpPrefix> AllowedIps::prefixesOf(const Peer* peer) const {
  std::vector<IpPrefix> out;
  for (const Family* family : {v4_.get(), v6_.get()}) {
    const std::size_t first = out.size();
    for (int length : family->lengths) {
      for (const auto& [address, owner] : family->byLength[length]) {
        if (owner == peer) out.push_back({family == v6_.get(), address, length});
      }
    }
    // Hash tables give no fixed order. Sorting only from `first` on keeps the IPv4 entries ahead
    // of the IPv6 ones.
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), [](const IpPrefix& a, const IpPrefix& b) {
      return std::tie(a.address, a.length) < std::tie(b.address, b.length);
    });
  }
  return out;
}

}  // namespace halvirvpn::wireguard
