// Two TCP state machines (tcb.h) joined by a wire the test drives, in
// virtual time: a segment moves only when the harness delivers it, and time
// passes only when the test says so, so timers are checked to the
// millisecond and nothing waits. The test chooses both initial sequence
// numbers; the wire may drop, duplicate and reorder segments at given rates,
// add a latency, and hand segments to the test to hold, replay or forge.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "netstack/fault_injector.h"
#include "netstack/tcp/tcb.h"

namespace halvirvpn::netstack::tcp::testing {

inline const FlowId kClientFlow{{base::Ipv4Address(240, 0, 0, 1), 50000}, {base::Ipv4Address(240, 0, 0, 2), 443}};
inline const FlowId kServerFlow{kClientFlow.remote, kClientFlow.local};
inline constexpr int kClientSide = 0;
inline constexpr int kServerSide = 1;

// One segment on the wire.
struct Sent {
  int from;
  std::vector<std::byte> bytes;  // header and payload
  TimePoint due;                 // when it reaches the other end

  Segment segment() const {
    const FlowId& id = from == kClientSide ? kClientFlow : kServerFlow;
    return *parseSegment(id.local.address, id.remote.address, bytes);
  }
};

struct HarnessSetup {
  Tcb::Params client{kClientFlow, 1 << 20, 1 << 20};
  Tcb::Params server{kServerFlow, 1 << 20, 1 << 20};
  Seq clientIsn = 1000;
  Seq serverIsn = 0xfffff000;
  std::size_t segmentBytes = 1480;  // the largest segment, header included
  std::chrono::milliseconds latency{0};  // one way
  FaultRates faults;  // the seed differs by direction
};

// Everything a reader could take at once.
struct ReadAll {
  std::vector<std::byte> bytes;
  bool end = false;  // the peer's FIN was taken
  std::optional<base::Error> error;
};

class TcbHarness {
 public:
  using Duration = base::Clock::duration;

  explicit TcbHarness(const HarnessSetup& setup = {})
      : setup_(setup),
        ends_{End(*this, kClientSide, setup.clientIsn), End(*this, kServerSide, setup.serverIsn)},
        client(ends_[0], setup.client),
        server(ends_[1], setup.server) {
    if (setup.faults.drop > 0 || setup.faults.duplicate > 0 || setup.faults.reorder > 0) {
      for (int side : {kClientSide, kServerSide}) {
        FaultRates rates = setup.faults;
        rates.seed += std::uint64_t(side);
        ends_[side].faults.emplace(rates);
      }
    }
  }
  TcbHarness(const TcbHarness&) = delete;
  TcbHarness& operator=(const TcbHarness&) = delete;

  Tcb& at(int side) { return side == kClientSide ? client : server; }
  // What this end's receive buffer may still grow by, of the stack's budget.
  std::size_t& growthBudget(int side) { return ends_[side].growthBudget; }

  // The handshake: the server opens passively on the client's SYN, as the
  // stack does.
  void open() {
    client.openActive(now);
    while (wire.empty()) ASSERT_TRUE(step()) << "the SYN is sent again until one goes through";
    const Sent syn = std::move(wire.front());
    wire.pop_front();
    now = std::max(now, syn.due);
    server.openPassive(syn.segment().header, now);
    runUntilQuiet();
    ASSERT_EQ(client.state(), Tcb::State::Established);
    ASSERT_EQ(server.state(), Tcb::State::Established);
  }

  // Delivers every segment due by now, and those it draws that are due too.
  void deliver() {
    while (!wire.empty() && wire.front().due <= now) {
      const Sent sent = std::move(wire.front());
      wire.pop_front();
      if (tap) tap(sent);
      at(1 - sent.from).onSegment(sent.segment(), now);
    }
  }

  // The earliest segment arrival or timer of either end; kNever when none.
  TimePoint nextEvent() const {
    return std::min({client.nextTimer(), server.nextTimer(), wire.empty() ? kNever : wire.front().due});
  }
  // Moves time to the next event, fires what is due and delivers what
  // arrives; false when nothing is left to happen, or when time stands
  // still (a broken state machine must fail the test, not hang it).
  bool step() {
    const TimePoint next = nextEvent();
    if (next == kNever) return false;
    if (next > now) {
      now = next;
      stillSteps_ = 0;
    } else if (++stillSteps_ > kMaxStillSteps) {
      ADD_FAILURE() << "events stay due without time passing";
      return false;
    }
    client.onTimer(now);
    server.onTimer(now);
    deliver();
    return true;
  }
  // Lets time pass up to `until`, event by event; `between` runs after each.
  void runUntil(TimePoint until, const std::function<void()>& between = {}) {
    while (nextEvent() <= until && step())
      if (between) between();
    now = std::max(now, until);
  }
  void runFor(Duration duration, const std::function<void()>& between = {}) { runUntil(now + duration, between); }
  // Steps until `done` (checked first, then after each step) holds; false if
  // it does not within `limit`.
  bool runUntil(const std::function<bool()>& done, Duration limit = std::chrono::hours(1)) {
    const TimePoint until = now + limit;
    while (!done())
      if (nextEvent() > until || !step()) return false;
    return true;
  }
  // Runs until the wire is empty and no timer is due within `patience`:
  // delayed ACKs and retransmissions run, TIME-WAIT and lingering do not.
  void runUntilQuiet(Duration patience = std::chrono::seconds(10)) {
    while ((!wire.empty() || std::min(client.nextTimer(), server.nextTimer()) <= now + patience) && step()) {
    }
  }

  // Takes off the wire the segments from `from` that `match`, to hold,
  // replay or drop.
  std::vector<Sent> take(int from, const std::function<bool(const Sent&)>& match) {
    std::vector<Sent> taken;
    std::erase_if(wire, [&](Sent& s) {
      if (s.from != from || !match(s)) return false;
      taken.push_back(std::move(s));
      return true;
    });
    return taken;
  }
  // Puts a segment (held, replayed or forged) on the wire, due now.
  void put(Sent sent) {
    sent.due = now;
    enqueue(std::move(sent));
  }
  // A segment as `from` would send it, for forging.
  Sent forge(int from, const SegmentHeader& header, std::span<const std::byte> payload = {}) {
    const FlowId& id = from == kClientSide ? kClientFlow : kServerFlow;
    std::array<std::byte, kMaxHeaderSize> buffer;
    const std::size_t size = buildHeader(buffer, header, id.local.address, id.remote.address, payload);
    Sent sent{from, {buffer.begin(), buffer.begin() + std::ptrdiff_t(size)}, now};
    sent.bytes.insert(sent.bytes.end(), payload.begin(), payload.end());
    return sent;
  }
  // The last segment `from` put on the wire, if it is still there.
  std::optional<Segment> lastFrom(int from) const {
    for (auto it = wire.rbegin(); it != wire.rend(); ++it)
      if (it->from == from) return it->segment();
    return std::nullopt;
  }

  // Queues what fits of `data`; a write error fails the test.
  std::size_t write(int side, std::span<const std::byte> data) {
    auto n = at(side).write(data, now);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : 0;
  }
  ReadAll readAll(int side) {
    ReadAll got;
    std::array<std::byte, 16384> buffer;
    for (;;) {
      auto n = at(side).read(buffer, now);
      if (!n) return got;
      if (!n->ok()) {
        got.error = n->error();
        return got;
      }
      if (**n == 0) {
        got.end = true;
        return got;
      }
      got.bytes.insert(got.bytes.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(**n));
    }
  }

  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::deque<Sent> wire;  // in the order of arrival
  std::function<void(const Sent&)> tap;  // sees each segment as it is delivered

 private:
  struct End final : TcbHost {
    End(TcbHarness& harness, int side, Seq isn) : harness(harness), side(side), isn(isn) {}

    void transmit(const FlowId&, std::span<const std::byte> header, std::span<const std::byte> payload) override {
      Sent sent{side, {header.begin(), header.end()}, harness.now + harness.setup_.latency};
      sent.bytes.insert(sent.bytes.end(), payload.begin(), payload.end());
      if (!faults) return harness.enqueue(std::move(sent));
      faults->pass(sent.bytes, [&](std::span<const std::byte> bytes) {
        harness.enqueue({side, {bytes.begin(), bytes.end()}, sent.due});
      });
    }
    std::size_t maxSegmentBytes() const override { return harness.setup_.segmentBytes; }
    bool allowChallengeAck(TimePoint) override { return true; }
    Seq initialSequence(const FlowId&) override { return isn; }
    std::size_t reserveReceiveGrowth(std::size_t wanted) override {
      const std::size_t granted = std::min(wanted, growthBudget);
      growthBudget -= granted;
      return granted;
    }

    TcbHarness& harness;
    int side;
    Seq isn;
    std::optional<FaultInjector> faults;
    std::size_t growthBudget = SIZE_MAX;
  };

  void enqueue(Sent sent) {
    const auto later = std::upper_bound(wire.begin(), wire.end(), sent.due,
                                        [](TimePoint due, const Sent& s) { return due < s.due; });
    wire.insert(later, std::move(sent));
  }

  static constexpr unsigned kMaxStillSteps = 1'000'000;

  const HarnessSetup setup_;
  unsigned stillSteps_ = 0;
  std::array<End, 2> ends_;

 public:  // after the ends they send through
  Tcb client;
  Tcb server;
};

// A one-way stream of `size` bytes from `from`, written from one buffer
// that repeats a 251-byte cycle and checked with memcmp as it is read, so
// that a byte that arrives misplaced, twice or not at all shows without a
// copy of the stream; the writer half-closes once everything is written.
class CyclicStream {
 public:
  static constexpr std::size_t kCycle = 251;
  static constexpr std::size_t kReadBuffer = 65536;

  CyclicStream(TcbHarness& harness, int from, std::uint64_t size, std::size_t chunk = 1 << 20)
      : harness_(harness), from_(from), size_(size), pattern_(std::max<std::size_t>(chunk, kReadBuffer) + kCycle) {
    for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = std::byte(i % kCycle);
  }

  // Writes what fits and reads what has arrived.
  void pump() {
    Tcb& writer = harness_.at(from_);
    while (written_ < size_ && writer.sendRoom() > 0) {
      const std::size_t piece = std::size_t(std::min<std::uint64_t>(pattern_.size() - kCycle, size_ - written_));
      const std::size_t n = harness_.write(from_, std::span(pattern_).subspan(written_ % kCycle, piece));
      if (n == 0) break;
      written_ += n;
    }
    if (written_ == size_ && !closed_) closed_ = writer.shutdownWrite(harness_.now).ok();
    std::array<std::byte, kReadBuffer> buffer;
    while (!ended_ && !broken_) {
      auto n = harness_.at(1 - from_).read(buffer, harness_.now);
      if (!n) break;
      if (!n->ok() || (**n == 0 && read_ != size_) ||
          std::memcmp(buffer.data(), &pattern_[read_ % kCycle], **n) != 0) {
        broken_ = true;
        ADD_FAILURE() << "the stream broke at byte " << read_;
      }
      ended_ = n->ok() && **n == 0;
      read_ += n->ok() ? **n : 0;
    }
  }
  // The whole stream and its end arrived, or something arrived wrong.
  bool finished() const { return ended_ || broken_; }
  bool intact() const { return ended_ && !broken_ && read_ == size_; }
  std::uint64_t read() const { return read_; }

 private:
  TcbHarness& harness_;
  const int from_;
  const std::uint64_t size_;
  std::vector<std::byte> pattern_;
  std::uint64_t written_ = 0;
  std::uint64_t read_ = 0;
  bool closed_ = false;
  bool ended_ = false;
  bool broken_ = false;
};

}  // namespace halvirvpn::netstack::tcp::testing
