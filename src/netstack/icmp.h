// ICMPv4 for the stack's own addresses: echo requests are answered.
#pragma once

#include "netstack/transport.h"

namespace halvirvpn::netstack {

class IcmpProtocol final : public TransportProtocol {
 public:
  explicit IcmpProtocol(NetworkLayer& network) : network_(network) {}

  void deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> message) override;
  void close() override {}

 private:
  NetworkLayer& network_;
};

}  // namespace halvirvpn::netstack
