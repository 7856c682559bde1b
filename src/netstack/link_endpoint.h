// The link between a stack and whatever carries its packets (the WireGuard
// engine's device, a TUN bridge, a test): a bounded outbound queue with a
// notification per queued packet, and inbound injection processed at once on
// the caller's thread. A reader that gives the packets it has taken back
// (giveBack) has the stack build later ones in their storage, so a busy
// link allocates nothing per packet. Packets sent while a batch is open on
// the sending thread (inbound_batch.h), such as the data that a run of ACKs
// or one write lets out, are held and queued together when it closes: one
// lock and one wake-up of the reader for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/queue.h"

namespace halvirvpn::netstack {

// One whole IPv4 packet, owned.
using Packet = std::vector<std::byte>;

// Where an endpoint hands inbound packets: the NIC it is attached to.
class InboundDispatcher {
 public:
  virtual ~InboundDispatcher() = default;
  virtual void deliverInbound(std::span<const std::byte> packet) = 0;
};

class LinkEndpoint : public std::enable_shared_from_this<LinkEndpoint> {
 public:
  static constexpr std::size_t kDefaultQueueCapacity = 1024;
  // Enough for the packets of a few reads in flight, little when idle.
  static constexpr std::size_t kSparePackets = 256;

  LinkEndpoint(std::size_t queueCapacity, std::size_t mtu) : outbound_(queueCapacity), mtu_(mtu) {}
  LinkEndpoint(const LinkEndpoint&) = delete;
  LinkEndpoint& operator=(const LinkEndpoint&) = delete;

  std::size_t mtu() const { return mtu_; }

  // Registers a function called once for every packet queued outbound, on the
  // thread that queued it. Removing it waits for calls in progress.
  using NotifyHandle = std::uint64_t;
  NotifyHandle addNotify(std::function<void()> fn);
  void removeNotify(NotifyHandle handle);

  // The next outbound packet, without waiting.
  std::optional<Packet> take() { return outbound_.tryPop(); }
  // Waits for outbound packets and moves those waiting, up to out.size()
  // (at least one), into `out`; 0 once the endpoint is closed and drained.
  std::size_t takeSome(std::span<Packet> out) { return outbound_.popSome(out); }
  // Outbound packets waiting to be taken.
  std::size_t pending() const { return outbound_.size(); }
  // Packets taken and done with, for the stack to reuse; leaves them empty.
  void giveBack(std::span<Packet> packets);

  // One inbound IPv4 packet, processed on this thread before the call returns;
  // discarded when no NIC is attached or the endpoint is closed. Packets
  // that were waiting together go in inside one InboundBatch (inbound_batch.h).
  void inject(std::span<const std::byte> packet);

  // Detaches the NIC and refuses further packets both ways.
  void close();

  // The stack's side. enqueue() never waits: a full queue drops the packet
  // (inside a batch, when the batch closes).
  bool enqueue(Packet packet);
  // Storage for an outbound packet of `size` bytes, reused when a reader gave
  // some back; what it holds is left over and must be overwritten.
  Packet newPacket(std::size_t size);
  // Detaching waits until no inbound packet is being processed.
  void attach(InboundDispatcher* dispatcher);
  void detach();

 private:
  // Queues what this thread's batch held, with one wake-up of the reader.
  static void releaseHeld();
  void notifyQueued(std::size_t packets);

  base::BoundedQueue<Packet> outbound_;
  const std::size_t mtu_;

  std::shared_mutex inboundMu_;  // held shared while a packet is dispatched
  InboundDispatcher* dispatcher_ = nullptr;

  std::mutex spareMu_;
  std::vector<Packet> spare_;  // given back, at most kSparePackets

  std::shared_mutex notifyMu_;
  NotifyHandle nextHandle_ = 1;
  std::vector<std::pair<NotifyHandle, std::function<void()>>> notify_;
};

}  // namespace halvirvpn::netstack
