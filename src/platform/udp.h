// The IPv4 UDP socket the WireGuard engine sends and receives on, moving
// datagrams in batches so a busy tunnel costs few system calls. On Linux a
// run of same-size datagrams to one peer leaves as one segmented send (GSO)
// and, once a socket has carried some traffic, such runs arrive coalesced
// (GRO), where the kernel offers it. On Windows
// each call moves one datagram; the equivalents there are UDP_SEND_MSG_SIZE
// and UDP_RECV_MAX_COALESCED_SIZE on WSASendMsg / WSARecvMsg (USO / URO).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/address.h"
#include "base/error.h"

namespace halvirvpn::platform {

// One datagram of a batch. For receive, `data` is the room offered and `size`
// what arrived; for send, `data` is the payload and `size` is ignored.
struct UdpMessage {
  std::span<std::byte> data;
  std::size_t size = 0;
  base::Ipv4Endpoint peer;
};

class UdpSocket {
 public:
  // Most datagrams moved by one receive() or send() call.
  static constexpr std::size_t kMaxBatch = 64;

  // Binds `address`:`port` (every address by default; port 0 picks a free port).
  static base::Result<std::unique_ptr<UdpSocket>> bind(std::uint16_t port, base::Ipv4Address address = {});

  virtual ~UdpSocket() = default;

  virtual std::uint16_t localPort() const = 0;
  // Waits for at least one datagram and fills up to kMaxBatch messages, one
  // datagram each. Returns 0 without waiting further once wake() has been
  // called. One thread at a time: datagrams that arrived coalesced and did
  // not fit in `messages` wait in the socket for the next call.
  virtual base::Result<std::size_t> receive(std::span<UdpMessage> messages) = 0;
  // Sends the messages in order; returns how many left. Safe from several threads.
  virtual base::Result<std::size_t> send(std::span<const UdpMessage> messages) = 0;
  // Ends the current and every later receive() wait.
  virtual void wake() = 0;
};

}  // namespace halvirvpn::platform
