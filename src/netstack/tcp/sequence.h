// Sequence-number arithmetic (RFC 9293, 3.4): comparisons modulo 2^32.
// Inside a connection, stream offsets are 64-bit positions that never wrap;
// these helpers map between the two at the wire's edge.
#pragma once

#include <cstdint>

namespace halvirvpn::netstack::tcp {

using Seq = std::uint32_t;

constexpr bool seqLt(Seq a, Seq b) { return std::int32_t(a - b) < 0; }
constexpr bool seqLe(Seq a, Seq b) { return std::int32_t(a - b) <= 0; }
constexpr bool seqGt(Seq a, Seq b) { return seqLt(b, a); }
constexpr bool seqGe(Seq a, Seq b) { return seqLe(b, a); }

// The 64-bit position of `seq`, given that `anchorSeq` sits at `anchorPos`
// and `seq` lies within 2^31 of it. The anchor must move with the stream
// (RCV.NXT, SND.UNA): one fixed at the ISN is only good for 2 GiB.
constexpr std::uint64_t positionOf(Seq seq, Seq anchorSeq, std::uint64_t anchorPos) {
  return anchorPos + std::uint64_t(std::int64_t(std::int32_t(seq - anchorSeq)));
}

}  // namespace halvirvpn::netstack::tcp
