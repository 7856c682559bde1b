#include "wireguard/allowed_ips.h"

#include <charconv>

#include "base/address.h"

namespace halvirvpn::wireguard {
namespace {

bool bitAt(std::span<const std::uint8_t> address, int index) { return (address[index / 8] >> (7 - index % 8)) & 1; }

}  // namespace

struct AllowedIps::Node {
  std::unique_ptr<Node> child[2];
  Peer* peer = nullptr;
};

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = base::IpAddress::parse(text.substr(0, slash));
  const std::string_view lengthText = text.substr(slash + 1);
  IpPrefix prefix;
  if (!address || lengthText.empty() || lengthText.size() > 3) return std::nullopt;
  auto [end, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), prefix.length);
  if (ec != std::errc() || end != lengthText.data() + lengthText.size()) return std::nullopt;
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
      if (j - i > bestLength && j - i >= 2) bestStart = i, bestLength = j - i;
      i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
      if (i == bestStart) {
        text += "::";
        i += bestLength - 1;
        continue;
      }
      if (!text.empty() && text.back() != ':') text += ':';
      unsigned group = unsigned(address[2 * i]) << 8 | address[2 * i + 1];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned digit = (group >> shift) & 0xf;
        if (digit || started || shift == 0) text += kHex[digit], started = true;
      }
    }
  }
  return text + "/" + std::to_string(length);
}

AllowedIps::AllowedIps() : v4_(std::make_unique<Node>()), v6_(std::make_unique<Node>()) {}
AllowedIps::~AllowedIps() = default;

void AllowedIps::insert(const IpPrefix& prefix, Peer* peer) {
  Node* node = prefix.v6 ? v6_.get() : v4_.get();
  for (int i = 0; i < prefix.length; ++i) {
    auto& next = node->child[bitAt(prefix.address, i)];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  node->peer = peer;
}

void AllowedIps::removePeer(const Peer* peer) {
  // Returns whether the subtree became empty, so that empty branches go too.
  auto prune = [peer](auto& self, Node& node) -> bool {
    if (node.peer == peer) node.peer = nullptr;
    for (auto& child : node.child) {
      if (child && self(self, *child)) child.reset();
    }
    return !node.peer && !node.child[0] && !node.child[1];
  };
  prune(prune, *v4_);
  prune(prune, *v6_);
}

void AllowedIps::clear() {
  v4_ = std::make_unique<Node>();
  v6_ = std::make_unique<Node>();
}

Peer* AllowedIps::lookup(std::span<const std::uint8_t> address) const {
  const Node* node = address.size() == 16 ? v6_.get() : v4_.get();
  const int bits = static_cast<int>(address.size()) * 8;
  Peer* best = node->peer;
  for (int i = 0; i < bits && node; ++i) {
    node = node->child[bitAt(address, i)].get();
    if (node && node->peer) best = node->peer;
  }
  return best;
}

std::vector<IpPrefix> AllowedIps::prefixesOf(const Peer* peer) const {
  std::vector<IpPrefix> out;
  auto walk = [&](auto& self, const Node& node, IpPrefix& path) -> void {
    if (node.peer == peer) out.push_back(path);
    for (int b = 0; b < 2; ++b) {
      if (!node.child[b]) continue;
      IpPrefix next = path;
      if (b) next.address[path.length / 8] |= 1u << (7 - path.length % 8);
      ++next.length;
      self(self, *node.child[b], next);
    }
  };
  IpPrefix v4Root, v6Root;
  v6Root.v6 = true;
  walk(walk, *v4_, v4Root);
  walk(walk, *v6_, v6Root);
  return out;
}

}  // namespace halvirvpn::wireguard
