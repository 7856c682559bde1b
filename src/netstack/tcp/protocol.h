// The inside of one TcpProtocol: endpoint table, timers, forwarder and the
// gate through which every segment leaves.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "netstack/tcp/demux.h"
#include "netstack/tcp/forwarder.h"
#include "netstack/tcp/isn.h"
#include "netstack/tcp/tcp.h"
#include "netstack/tcp/timers.h"

namespace halvirvpn::netstack::tcp {

// Serves its connections as their ConnectionHost. Connection::settle() calls schedule() and
// detach() with that connection's mutex held, so neither may call back into a locking method of
// the same connection.
class TcpProtocol::Impl final : public ConnectionHost, public std::enable_shared_from_this<Impl> {
 public:
  Impl(NetworkLayer& network, TcpOptions options);

  void deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> bytes);
  void close();
  void setSack(bool on) { sack_ = on; }
  base::Result<std::unique_ptr<base::StreamConnection>> connect(const base::ContextPtr& ctx, base::Ipv4Address local,
                                                                base::Ipv4Endpoint remote);
  void setForwarder(std::size_t receiveWindow, std::size_t maxInFlight, ForwarderHandler handler);
  std::size_t endpointCount() const { return demux_.size(); }

  // The forwarder's two answers to a SYN.
  base::Result<std::unique_ptr<base::StreamConnection>> acceptForwarded(const FlowId& id, const SegmentHeader& syn,
                                                                        std::size_t receiveWindow);
  // Also reached from the destructor of PendingSyn, where an escaping exception would end the
  // program.
  void refuseForwarded(const FlowId& id, const SegmentHeader& syn);
  // PendingSyn uses this to give its slot back when it is destroyed.
  Forwarder& forwarder() { return forwarder_; }

  // ConnectionHost
  void transmit(const FlowId& id, std::span<const std::byte> header, std::span<const std::byte> payload) override;
  std::size_t maxSegmentBytes() const override { return network_.maxTransportSize(); }
  void schedule(std::weak_ptr<TimerClient> client, base::Clock::time_point when) override;
  void detach(const FlowId& id, const void* connection) override { demux_.remove(id, connection); }
  bool allowChallengeAck(TimePoint now) override;
  Seq initialSequence(const FlowId& id) override { return isn_.next(id); }
  std::size_t reserveReceiveGrowth(std::size_t wanted) override;
  void releaseReceiveGrowth(std::size_t granted) override { receiveGrowthLeft_.fetch_add(granted); }

 private:
  // RFC 9293, 3.10.7.1: the reset that answers a segment for no connection.
  void sendResetFor(const FlowId& id, const Segment& segment);

  // Not owned: it must stay valid while this object uses it, and pending requests and connections
  // can prolong that through their shared pointers.
  NetworkLayer& network_;
  const TcpOptions options_;
  // Separate from the const options_ so that setSack() can change it while other threads read it,
  // without a lock.
  std::atomic<bool> sack_;
  std::shared_mutex gate_;  // held shared while sending; close() shuts it
  bool closed_ = false;
  // The table owns its connections and each connection owns its host, so this cycle lasts until
  // the entries are removed, by detach() or by closing the table.
  Demux demux_;
  TimerThread timers_;
  IsnGenerator isn_;
  Forwarder forwarder_;

  // One budget for the whole instance. releaseReceiveGrowth() adds back whatever it is told
  // without a check, so a grant must be returned once and in its exact size.
  std::atomic<std::size_t> receiveGrowthLeft_;

  std::mutex challengeMu_;
  base::Clock::time_point challengeWindowStart_{};
  unsigned challengeAcks_ = 0;
};

}  // namespace halvirvpn::netstack::tcp
