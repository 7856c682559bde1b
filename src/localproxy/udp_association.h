// One SOCKS5 UDP association: the client's datagrams, each with its
// destination in a header, go through the tunnel, one UDP flow per
// destination; the answers come back with their source in the header. It
// ends when its control connection (the client's TCP stream that asked for
// it) ends, or on stop().
//
// Threads: two, started by start(), owned by the association and joined by
// stop() (or the destructor): the receiver, which waits on the host socket
// for the client's datagrams, and the answerer, which waits until a flow or
// the control connection is ready and moves what they have. Readiness
// functions (on the stack's threads or the watcher's) only wake the answerer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/connection.h"
#include "engine/network.h"
#include "platform/socket_watcher.h"
#include "platform/thread.h"
#include "platform/udp.h"

namespace halvirvpn::localproxy {

// Destinations one association may have flows to; datagrams to more are dropped.
inline constexpr std::size_t kMaxFlowsPerAssociation = 32;

class UdpAssociation {
 public:
  // Binds the host socket on `local` (where the control connection came
  // in); only datagrams from `client`'s address will be taken.
  static base::Result<std::unique_ptr<UdpAssociation>> bind(base::Ipv4Address local, base::Ipv4Address client,
                                                            engine::Dialer& dialer);
  ~UdpAssociation();  // stops
  UdpAssociation(const UdpAssociation&) = delete;
  UdpAssociation& operator=(const UdpAssociation&) = delete;

  // Where the client sends its datagrams (the address for the reply).
  base::Ipv4Endpoint bound() const { return bound_; }
  // Starts both threads; the control connection is watched by `watcher`.
  base::Status start(std::unique_ptr<base::StreamConnection> control, platform::SocketWatcher& watcher);
  void stop();
  bool ended() const { return ended_.load(); }

 private:
  UdpAssociation(std::unique_ptr<platform::UdpSocket> socket, base::Ipv4Endpoint bound, base::Ipv4Address client,
                 engine::Dialer& dialer);
  void receive();
  void answer();
  void forward(std::span<const std::byte> datagram, base::Ipv4Endpoint from);
  base::DatagramConnection* flowTo(base::Ipv4Endpoint remote);  // under mu_
  void wake();

  std::unique_ptr<base::StreamConnection> control_;  // set by start()
  const std::unique_ptr<platform::UdpSocket> socket_;
  const base::Ipv4Endpoint bound_;
  const base::Ipv4Address clientAddress_;
  engine::Dialer& dialer_;
  const base::ContextPtr ctx_;  // cancelled by stop(): ends lookups under way
  // What wakes the answerer; apart from mu_, as a flow may call its
  // readiness function from inside a call made under mu_.
  std::mutex wakeMu_;
  std::condition_variable ready_;
  bool woken_ = false;
  bool stopping_ = false;
  std::mutex mu_;  // the client's endpoint and the flows
  // The first datagram from the client's address fixes its port.
  std::optional<base::Ipv4Endpoint> client_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::unique_ptr<base::DatagramConnection>> flows_;
  std::atomic<bool> ended_{false};
  platform::Thread receiver_, answerer_;
};

}  // namespace halvirvpn::localproxy
