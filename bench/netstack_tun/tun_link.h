// Joins a stack's link endpoint to a Linux TUN device: packets the kernel
// routes into the device are injected into the stack, packets the stack sends
// are written to the device. Optional fault injection and capture on the way.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "netstack/fault_injector.h"
#include "netstack/link_endpoint.h"
#include "netstack/pcap_writer.h"

namespace halvirvpn::netstack::tool {

class TunLink {
 public:
  struct Options {
    std::string device;
    std::optional<FaultRates> faults;  // applied to both directions, each with its own sequence
    std::string pcapPath;
  };

  static base::Result<std::unique_ptr<TunLink>> open(const Options& options, std::shared_ptr<LinkEndpoint> link);
  ~TunLink();  // stops the reader and detaches from the endpoint

 private:
  TunLink() = default;
  void readLoop();
  void sendOutbound();

  int tunFd_ = -1;
  int stopFd_ = -1;  // an eventfd that wakes the reader for shutdown
  std::shared_ptr<LinkEndpoint> link_;
  LinkEndpoint::NotifyHandle notifyHandle_ = 0;
  std::unique_ptr<FaultInjector> inboundFaults_, outboundFaults_;
  std::unique_ptr<PcapWriter> pcap_;
  std::thread reader_;
};

}  // namespace halvirvpn::netstack::tool
