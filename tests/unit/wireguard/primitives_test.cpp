// The small building blocks: crypto wrappers, the replay window, the
// allowed-IPs trie and the rate limiter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "wireguard/allowed_ips.h"
#include "wireguard/crypto.h"
#include "wireguard/rate_limiter.h"
#include "wireguard/replay.h"

namespace halvirvpn::wireguard {
namespace {

// Two lowercase digits per byte and no separators, so the result compares directly with the hex
// strings in the tests.
std::string hex(Bytes bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The terminating zero is left out: text("abc") is three bytes.
Bytes text(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

TEST(Crypto, Blake2sAndX25519MatchPublishedVectors) {
  EXPECT_EQ(hex(hash({text("abc")})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input hashes like the concatenation.
  EXPECT_EQ(hash({text("a"), text("bc")}), hash({text("abc")}));

  Key alice;
  const std::uint8_t alicePrivate[] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                       0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                       0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  std::copy(std::begin(alicePrivate), std::end(alicePrivate), alice.bytes.begin());
  auto alicePublic = publicKeyOf(alice);
  ASSERT_TRUE(alicePublic);
  EXPECT_EQ(hex(*alicePublic), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  // A fresh key is enough here, because the check is that both sides agree: each combines its own
  // private key with the other's public key.
  Key bob = generatePrivateKey();
  auto bobPublic = publicKeyOf(bob);
  ASSERT_TRUE(bobPublic);
  auto shared1 = dh(alice, *bobPublic), shared2 = dh(bob, *alicePublic);
  ASSERT_TRUE(shared1 && shared2);
  EXPECT_EQ(shared1->bytes, shared2->bytes);
  // A low-order point gives the all-zero secret and is refused.
  EXPECT_FALSE(dh(alice, PublicKey{}));
}

// Counts upwards from first and wraps after 0xff: bytesFrom(0x80, 3) gives 80 81 82.
std::vector<std::uint8_t> bytesFrom(std::uint8_t first, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The AEAD vectors of RFC 8439 section 2.8.2 (ChaCha20-Poly1305) and of the
// XChaCha20 draft (draft-irtf-cfrg-xchacha, section A.3.1): the same key,
// additional data and plaintext under a 12-byte and a 24-byte nonce.
TEST(Crypto, AeadsMatchPublishedVectors) {
  const char* plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const std::vector<std::uint8_t> aad = {0x50, 0x51, 0x52, 0x53, 0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7};
  Key key;
  const auto keyBytes = bytesFrom(0x80, kKeySize);
  std::copy(keyBytes.begin(), keyBytes.end(), key.bytes.begin());
  const AeadNonce nonce = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const auto xnonce = bytesFrom(0x40, kXNonceSize);

  using Operation = std::function<bool(Bytes in, std::span<std::uint8_t> out)>;
  // One algorithm with its key, nonce and additional data already bound, so the loop below can
  // treat both alike. The expected text is the ciphertext followed directly by the tag.
  struct Vector {
    const char* name;
    Operation seal, open;
    const char* ciphertextAndTag;
  };
  // The lambdas capture the test's locals by reference, so the rows are usable only while key,
  // nonce, xnonce and aad are in scope.
  const Vector vectors[] = {
      {"ChaCha20-Poly1305", [&](Bytes in, auto out) { return aeadSeal(key, nonce, in, aad, out); },
       [&](Bytes in, auto out) { return aeadOpen(key, nonce, in, aad, out); },
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
       "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
       "86cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
      {"XChaCha20-Poly1305", [&](Bytes in, auto out) { return xaeadSeal(key, xnonce, in, aad, out); },
       [&](Bytes in, auto out) { return xaeadOpen(key, xnonce, in, aad, out); },
       "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54"
       "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f6"
       "15c68b13b52e"
       "c0875924c1c7987947deafd8780acf49"},
  };
  for (const Vector& v : vectors) {
    std::vector<std::uint8_t> sealed(std::strlen(plaintext) + kAeadTagSize);
    ASSERT_TRUE(v.seal(text(plaintext), sealed)) << v.name;
    EXPECT_EQ(hex(sealed), v.ciphertextAndTag) << v.name;

    std::vector<std::uint8_t> opened(std::strlen(plaintext));
    ASSERT_TRUE(v.open(sealed, opened)) << v.name;
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintext) << v.name;
    // The last byte belongs to the tag, so the ciphertext stays intact and the refusal must come
    // from the tag comparison.
    sealed.back() ^= 1;
    EXPECT_FALSE(v.open(sealed, opened)) << v.name << ": a bad tag was accepted";
  }
}

// The data path's context against the one-shot AEAD, over lengths around the
// cipher's 64-byte blocks, the 16-byte MAC padding and the keystream chunks.
TEST(Crypto, ReusedAeadContextMatchesOneShotAndRejectsTampering) {
  Key key = generatePrivateKey();
  // Both contexts live through the whole loop, so state left over from one message would spoil the
  // next and show up as a mismatch.
  AeadContext sealer(key), opener(key);
  // 4032 is 63 blocks of 64 bytes, tried with a byte less and a byte more; 8129 is one byte past
  // 127 blocks. 65519 plus the 16-byte tag makes 65535.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 100, 1420, 4031, 4032, 4033, 8129, 9000, 65519};
  // All eight bytes differ, so the two implementations must agree on the counter's byte order in
  // the nonce. It is incremented before each message, so no nonce repeats under the key.
  std::uint64_t counter = 0x0102030405060708ull;
  for (std::size_t length : lengths) {
    ++counter;
    std::vector<std::uint8_t> plain(length);
    for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + length);
    std::vector<std::uint8_t> expected(length + kAeadTagSize);
    ASSERT_TRUE(aeadSeal(key, counter, plain, {}, expected));
    // The context works in place: the buffer starts as the plaintext, with room behind it for the
    // tag that seal appends.
    std::vector<std::uint8_t> buffer = plain;
    buffer.resize(length + kAeadTagSize);
    ASSERT_TRUE(sealer.seal(counter, buffer.data(), length));
    EXPECT_EQ(buffer, expected) << length;

    std::vector<std::uint8_t> tampered = buffer;
    // Flips a bit in the last ciphertext byte, for example index 1419 of 1420. An empty message
    // has no ciphertext, so index 0 hits the first tag byte instead.
    tampered[length > 0 ? length - 1 : length] ^= 1;
    EXPECT_FALSE(opener.open(counter, tampered.data(), length)) << length;
    // The right bytes under the wrong counter must fail too. Opening works on a temporary copy,
    // which lives until the call returns, so buffer stays intact for the genuine open below.
    EXPECT_FALSE(opener.open(counter + 1, std::vector<std::uint8_t>(buffer).data(), length)) << length;
    // This comes after two refusals on the same context, so it also shows that a failed open does
    // not disturb later ones.
    ASSERT_TRUE(opener.open(counter, buffer.data(), length)) << length;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin())) << length;
  }
}

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow window;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // The order matters, since each step builds on the counters accepted before it. With 20000 as
  // the newest, 11872 (8128 behind) is still accepted and 11808 (8192 behind) is too old. The jump
  // to just below kRejectAfterMessages then leaves 0 far behind, while the limit itself is refused
  // although it is newer than everything seen.
  const Step steps[] = {
      {0, true},     {0, false},       {1, true},          {1, false},  {9, true},
      {8, true},     {7, true},        {7, false},         {20000, true}, {20000 - 8128, true},
      {20000 - 8192, false}, {19999, true}, {12000, true}, {12000, false}, {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false},    {kRejectAfterMessages - 2, true}, {0, false},
  };
  for (const Step& step : steps) EXPECT_EQ(window.accept(step.counter), step.accepted) << step.counter;
}

TEST(ReplayWindow, ReorderingAcrossBlockBoundariesIsTolerated) {
  ReplayWindow window;
  for (std::uint64_t c = 0; c < 5000; c += 2) ASSERT_TRUE(window.accept(c));
  // The missing odd counters arrive late, the first of them 997 behind the newest, 4998.
  for (std::uint64_t c = 4001; c < 5000; c += 2) ASSERT_TRUE(window.accept(c)) << c;
  // Every counter from 4000 to 4999 has now been seen once, by one loop or the other, so each is
  // refused as a duplicate.
  for (std::uint64_t c = 4000; c < 5000; ++c) ASSERT_FALSE(window.accept(c)) << c;
}

TEST(AllowedIps, LongestPrefixWinsAndRemovalPrunes) {
  AllowedIps table;
  // Made-up addresses with no Peer behind them: the test relies on the table handing pointers back
  // without following them.
  auto* a = reinterpret_cast<Peer*>(0x10);
  auto* b = reinterpret_cast<Peer*>(0x20);
  auto* c = reinterpret_cast<Peer*>(0x30);
  table.insert(*IpPrefix::parse("0.0.0.0/0"), a);
  table.insert(*IpPrefix::parse("10.8.0.0/24"), b);
  table.insert(*IpPrefix::parse("10.8.0.7/32"), c);
  table.insert(*IpPrefix::parse("fd00::/8"), c);
  auto v4 = [](std::uint8_t x, std::uint8_t y, std::uint8_t z, std::uint8_t w) { return std::vector<std::uint8_t>{x, y, z, w}; };
  EXPECT_EQ(table.lookup(v4(10, 8, 0, 7)), c);
  EXPECT_EQ(table.lookup(v4(10, 8, 0, 8)), b);
  EXPECT_EQ(table.lookup(v4(10, 8, 1, 8)), a);
  std::vector<std::uint8_t> v6(16, 0);
  v6[0] = 0xfd;
  EXPECT_EQ(table.lookup(v6), c);
  // 0xfe differs from 0xfd within the first eight bits, so fd00::/8 no longer matches, and the
  // IPv4 default route must not answer for an IPv6 address.
  v6[0] = 0xfe;
  EXPECT_EQ(table.lookup(v6), nullptr);

  // Re-inserting a prefix moves it to the new peer.
  table.insert(*IpPrefix::parse("10.8.0.0/24"), a);
  EXPECT_EQ(table.lookup(v4(10, 8, 0, 8)), a);

  table.removePeer(a);
  EXPECT_EQ(table.lookup(v4(10, 8, 0, 8)), nullptr);
  EXPECT_EQ(table.lookup(v4(10, 8, 0, 7)), c);
  auto prefixes = table.prefixesOf(c);
  ASSERT_EQ(prefixes.size(), 2u);
  EXPECT_EQ(prefixes[0].toString(), "10.8.0.7/32");
  EXPECT_EQ(prefixes[1].toString(), "fd00::/8");
}

// Random prefixes of every length, some overlapping, some moved to another
// peer or removed, against the plain definition: the longest prefix that
// contains the address wins.
TEST(AllowedIps, AgreesWithALinearScanOfThePrefixes) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(7);
  AllowedIps table;
  std::vector<std::pair<IpPrefix, Peer*>> entries;
  // Numbering starts at 0x10 rather than zero, so no owner can be mistaken for the nullptr of a
  // failed lookup.
  auto peer = [](unsigned n) { return reinterpret_cast<Peer*>(std::uintptr_t{0x10} * (n + 1)); };
  // Addresses from a small space, so prefixes nest and collide.
  auto address = [&](bool v6) {
    IpPrefix p;
    p.v6 = v6;
    p.address[0] = v6 ? 0xfd : 10;
    // Each byte is 0x00, 0x41, 0x82 or 0xc3, which differ in high and low bits, so prefixes ending
    // inside a byte are told apart. IPv4 gets only 64 different addresses.
    for (int i = 1; i < (v6 ? 16 : 4); ++i) p.address[i] = static_cast<std::uint8_t>(random() % 4 * 0x41);
    return p;
  };
  for (int i = 0; i < 400; ++i) {
    IpPrefix p = address(i % 2 == 1);
    // The extra one makes the full length possible, so both /0 and single-address prefixes can
    // occur.
    p.length = static_cast<int>(random() % (p.bits() + 1));
    p = *IpPrefix::parse(p.toString());  // clears the host bits
    Peer* owner = peer(random() % 5);
    table.insert(p, owner);
    // Inserting a known prefix changes its owner, so the old entry goes first and the list keeps
    // one entry per prefix.
    std::erase_if(entries, [&](const auto& e) { return e.first == p; });
    entries.emplace_back(p, owner);
    // Removing a peer midway lets the remaining 99 insertions land in a table that has already
    // been pruned.
    if (i == 300) {
      table.removePeer(peer(2));
      std::erase_if(entries, [&](const auto& e) { return e.second == peer(2); });
    }
  }
  // Compares bit by bit from the most significant: bit 10 is mask 0x20 of byte 1. A zero length
  // compares nothing and so contains every address of its family.
  auto contains = [](const IpPrefix& p, const IpPrefix& a) {
    if (p.v6 != a.v6) return false;
    for (int bit = 0; bit < p.length; ++bit) {
      const int mask = 0x80 >> (bit % 8);
      if ((p.address[bit / 8] & mask) != (a.address[bit / 8] & mask)) return false;
    }
    return true;
  };
  for (int i = 0; i < 4000; ++i) {
    const IpPrefix a = address(i % 2 == 1);
    const std::pair<IpPrefix, Peer*>* best = nullptr;
    for (const auto& e : entries) {
      // Ties cannot arise: two prefixes of equal length containing the same address are the same
      // prefix, which is listed once.
      if (contains(e.first, a) && (!best || e.first.length > best->first.length)) best = &e;
    }
    ASSERT_EQ(table.lookup(std::span(a.address).first(a.v6 ? 16 : 4)), best ? best->second : nullptr) << a.toString();
  }
  for (unsigned n = 0; n < 5; ++n) {
    std::vector<IpPrefix> expected;
    for (const auto& e : entries) {
      if (e.second == peer(n)) expected.push_back(e.first);
    }
    // The list is in insertion order, while prefixesOf must return IPv4 before IPv6, then by
    // address, with the shorter prefix first when addresses are equal.
    std::sort(expected.begin(), expected.end(), [](const IpPrefix& a, const IpPrefix& b) {
      return std::tie(a.v6, a.address, a.length) < std::tie(b.v6, b.address, b.length);
    });
    EXPECT_EQ(table.prefixesOf(peer(n)), expected);
  }
}

TEST(IpPrefix, ParsesAndFormatsBothFamilies) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.8.0.5/24", "10.8.0.0/24"}, {"0.0.0.0/0", "0.0.0.0/0"},     {"1.2.3.4/32", "1.2.3.4/32"},
      {"::/0", "::/0"},               {"2001:db8::1/128", "2001:db8::1/128"}, {"fe80:0:0:1::/64", "fe80:0:0:1::/64"},
      {"10.0.0.1/33", nullptr},       {"10.0.0.1", nullptr},            {"10.0.0.1/", nullptr},
      {"10.0.0.1/-1", nullptr},       {"::/129", nullptr},              {"x/1", nullptr},
  };
  for (const Case& c : cases) {
    auto prefix = IpPrefix::parse(c.text);
    if (!c.formatted) {
      EXPECT_FALSE(prefix) << c.text;
    } else {
      ASSERT_TRUE(prefix) << c.text;
      EXPECT_EQ(prefix->toString(), c.formatted);
    }
  }
}

TEST(RateLimiter, AllowsABurstThenRefillsOverTime) {
  RateLimiter limiter;
  const auto start = Clock::now();
  int allowed = 0;
  // All twenty calls carry the same instant, so nothing refills between them and only the burst
  // gets through.
  for (int i = 0; i < 20; ++i) allowed += limiter.allow(1, start);
  EXPECT_EQ(allowed, RateLimiter::kBurst);
  EXPECT_TRUE(limiter.allow(2, start)) << "another source has its own bucket";
  // The bucket for source 1 is empty by now; 60 ms earns it one more packet but not two, so the
  // second call at that instant is refused.
  EXPECT_TRUE(limiter.allow(1, start + std::chrono::milliseconds(60)));
  EXPECT_FALSE(limiter.allow(1, start + std::chrono::milliseconds(60)));
}

}  // namespace
}  // namespace halvirvpn::wireguard
