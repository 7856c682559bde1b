/*
 * Converts between raw TCP bytes and the segment structs. Parsing checks the data offset and
 * checksum before it reads any field, then walks the options. Building writes the options first,
 * because the data offset and checksum depend on their final length. Both headerSize() and
 * buildHeader() ask sackBlocksThatFit() how many blocks to carry, which keeps the predicted and
 * written sizes equal.
 */
#include "netstack/tcp/segment.h"

#include <algorithm>

#include "netstack/transport.h"
#include "netstack/wire/bytes.h"
#include "netstack/wire/checksum.h"

namespace halvirvpn::netstack::tcp {
namespace {

constexpr std::uint8_t kOptionEnd = 0;
constexpr std::uint8_t kOptionNop = 1;
constexpr std::uint8_t kOptionMss = 2;
constexpr std::uint8_t kOptionWindowScale = 3;
constexpr std::uint8_t kOptionSackPermitted = 4;
constexpr std::uint8_t kOptionSack = 5;
constexpr std::uint8_t kOptionTimestamps = 8;
constexpr std::size_t kMaxOptionsSize = kMaxHeaderSize - kMinHeaderSize;
constexpr std::size_t kSackBlockSize = 8;

// Stops at the first option whose length cannot be right and keeps what was read before it.
// Unknown kinds, and known ones with an unexpected length, are stepped over by their length byte.
void parseOptions(std::span<const std::byte> bytes, SegmentOptions& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto kind = std::uint8_t(bytes[i]);
    if (kind == kOptionEnd) return;
    if (kind == kOptionNop) {
      ++i;
      continue;
    }
    if (i + 1 >= bytes.size()) return;
    const auto length = std::size_t(bytes[i + 1]);
    // The length counts the kind and length bytes themselves. Without the lower bound, a length of
    // 0 would leave `i` in place and loop forever.
    if (length < 2 || i + length > bytes.size()) return;
    const std::byte* body = bytes.data() + i + 2;
    switch (kind) {
      case kOptionMss:
        if (length == 4) out.mss = wire::load16(body);
        break;
      case kOptionWindowScale:
        if (length == 3) out.windowScale = std::min(std::uint8_t(*body), kMaxWindowScale);
        break;
      case kOptionSackPermitted:
        if (length == 2) out.sackPermitted = true;
        break;
      case kOptionTimestamps:
        if (length == 10) out.timestamps = Timestamps{wire::load32(body), wire::load32(body + 4)};
        break;
      case kOptionSack:
        // A length of 18 holds two blocks: (18 - 2) / 8. The cap keeps the count within the fixed
        // array.
        if ((length - 2) % kSackBlockSize == 0) {
          out.sackCount = std::min((length - 2) / kSackBlockSize, kMaxSackBlocks);
          for (std::size_t b = 0; b < out.sackCount; ++b)
            out.sack[b] = {wire::load32(body + b * kSackBlockSize), wire::load32(body + b * kSackBlockSize + 4)};
        }
        break;
      default:
        break;
    }
    i += length;
  }
}

// SACK blocks that fit beside the other options.
std::size_t sackBlocksThatFit(const SegmentOptions& o) {
  // SACK-permitted adds nothing beside timestamps, since it replaces their two NOPs. With
  // timestamps alone 12 bytes are used, leaving room for (40 - 12 - 4) / 8 = 3 blocks; with no
  // other option, 4 fit.
  std::size_t used = (o.mss ? 4 : 0) + (o.windowScale ? 4 : 0) + (o.timestamps || o.sackPermitted ? 4 : 0) +
                     (o.timestamps ? 8 : 0);
  if (o.sackCount == 0 || used + 4 + kSackBlockSize > kMaxOptionsSize) return 0;
  return std::min(o.sackCount, (kMaxOptionsSize - used - 4) / kSackBlockSize);
}

}  // namespace

std::optional<Segment> parseSegment(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> bytes) {
  if (bytes.size() < kMinHeaderSize) return std::nullopt;
  // The high four bits count 4-byte words: 0x50 gives 5 * 4 = 20, a header without options.
  const std::size_t offset = std::size_t(std::uint8_t(bytes[12]) >> 4) * 4;
  if (offset < kMinHeaderSize || offset > bytes.size()) return std::nullopt;
  wire::Checksum sum;
  sum.addPseudoHeader(src, dst, kProtocolTcp, std::uint16_t(bytes.size()));
  sum.add(bytes);
  if (!sum.verifies()) return std::nullopt;

  Segment s;
  SegmentHeader& h = s.header;
  h.srcPort = wire::load16(&bytes[0]);
  h.dstPort = wire::load16(&bytes[2]);
  h.seq = wire::load32(&bytes[4]);
  h.ack = wire::load32(&bytes[8]);
  h.flags = std::uint8_t(bytes[13]) & 0x3f;
  h.window = wire::load16(&bytes[14]);
  parseOptions(bytes.subspan(kMinHeaderSize, offset - kMinHeaderSize), h.options);
  // The payload is a view into `bytes`, so that buffer must outlive the returned segment.
  s.payload = bytes.subspan(offset);
  return s;
}

std::size_t headerSize(const SegmentOptions& o) {
  // Must match the layout buildHeader() writes; a new option has to be added here, there and in
  // sackBlocksThatFit().
  std::size_t size = kMinHeaderSize + (o.mss ? 4 : 0) + (o.windowScale ? 4 : 0) +
                     (o.timestamps || o.sackPermitted ? 4 : 0) + (o.timestamps ? 8 : 0);
  if (const std::size_t blocks = sackBlocksThatFit(o)) size += 4 + blocks * kSackBlockSize;
  return size;
}

std::size_t buildHeader(std::span<std::byte, kMaxHeaderSize> out, const SegmentHeader& h, base::Ipv4Address src,
                        base::Ipv4Address dst, std::span<const std::byte> payload) {
  const SegmentOptions& o = h.options;
  std::byte* p = out.data() + kMinHeaderSize;
  auto put8 = [&p](std::uint8_t v) { *p++ = std::byte(v); };
  if (o.mss) {
    put8(kOptionMss);
    put8(4);
    wire::store16(p, *o.mss);
    p += 2;
  }
  // Two bytes of SACK-permitted or two NOPs go before the 10-byte timestamps, making 12 either
  // way. Each option group is padded like this to a multiple of four, as the data offset can only
  // express whole words.
  if (o.sackPermitted) {
    if (!o.timestamps) {
      put8(kOptionNop);
      put8(kOptionNop);
    }
    put8(kOptionSackPermitted);
    put8(2);
  } else if (o.timestamps) {
    put8(kOptionNop);
    put8(kOptionNop);
  }
  if (o.timestamps) {
    put8(kOptionTimestamps);
    put8(10);
    wire::store32(p, o.timestamps->value);
    wire::store32(p + 4, o.timestamps->echo);
    p += 8;
  }
  if (o.windowScale) {
    put8(kOptionNop);
    put8(kOptionWindowScale);
    put8(3);
    put8(*o.windowScale);
  }
  if (const std::size_t blocks = sackBlocksThatFit(o)) {
    put8(kOptionNop);
    put8(kOptionNop);
    put8(kOptionSack);
    put8(std::uint8_t(2 + blocks * kSackBlockSize));
    for (std::size_t b = 0; b < blocks; ++b) {
      wire::store32(p, o.sack[b].start);
      wire::store32(p + 4, o.sack[b].end);
      p += kSackBlockSize;
    }
  }
  const std::size_t size = std::size_t(p - out.data());

  wire::store16(&out[0], h.srcPort);
  wire::store16(&out[2], h.dstPort);
  wire::store32(&out[4], h.seq);
  wire::store32(&out[8], h.ack);
  // A 32-byte header gives 8 words, stored as 0x80; the 60-byte maximum gives 15, the most four
  // bits can hold.
  out[12] = std::byte((size / 4) << 4);
  out[13] = std::byte(h.flags);
  wire::store16(&out[14], h.window);
  // The checksum field must be zero while the sum is taken, as `out` may hold old bytes; the
  // result overwrites it below.
  wire::store16(&out[16], 0);
  wire::store16(&out[18], 0);

  wire::Checksum sum;
  sum.addPseudoHeader(src, dst, kProtocolTcp, std::uint16_t(size + payload.size()));
  sum.add(std::span<const std::byte>(out.data(), size));
  sum.add(payload);
  wire::store16(&out[16], sum.finish());
  return size;
}

}  // namespace halvirvpn::netstack::tcp
