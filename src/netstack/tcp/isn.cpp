/*
 * Computes initial sequence numbers as clock ticks plus a keyed hash of the flow. The key is drawn
 * at construction and wiped at destruction, so for one generator a flow's hash is fixed and its
 * numbers advance with the clock.
 */
#include "netstack/tcp/isn.h"

#include <bit>
#include <chrono>

#include "base/codec.h"
#include "netstack/wire/bytes.h"

namespace halvirvpn::netstack::tcp {
namespace {

constexpr auto kIsnTick = std::chrono::microseconds(4);

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // These two rounds per word are the 2 in SipHash-2-4; the 4 are the closing rounds in sipHash().
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

// Reads at most 8 bytes, lowest first; n = 0 gives 0.
std::uint64_t loadLe64(const std::byte* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t sipHash(const std::array<std::uint64_t, 2>& key, std::span<const std::byte> data) {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
             key[1] ^ 0x7465646279746573ULL};
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) s.absorb(loadLe64(data.data() + i, 8));
  // The last word holds the 0 to 7 leftover bytes, with the length in its top byte. The 12-byte
  // tuple of next() gives one full word, then 4 bytes and the length 12.
  s.absorb(loadLe64(data.data() + i, data.size() - i) | std::uint64_t(data.size()) << 56);
  s.v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

IsnGenerator::IsnGenerator() { base::randomBytes(std::as_writable_bytes(std::span(key_))); }

IsnGenerator::~IsnGenerator() { base::secureZero(key_); }

Seq IsnGenerator::next(const FlowId& id) const {
  std::array<std::byte, 12> tuple{};
  wire::store32(&tuple[0], id.local.address.value());
  wire::store32(&tuple[4], id.remote.address.value());
  wire::store16(&tuple[8], id.local.port);
  wire::store16(&tuple[10], id.remote.port);
  // The steady clock does not go back; one second adds 250,000 ticks.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch() / kIsnTick;
  return Seq(std::uint64_t(ticks) + sipHash(key_, tuple));
}

}  // namespace halvirvpn::netstack::tcp
