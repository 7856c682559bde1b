// The local proxy of "account connect": SOCKS5 and HTTP-proxy listeners on
// this computer whose clients' streams go through the tunnel to the node.
// Each client's request is read and answered by a handshake worker
// (handshake.h); its stream is then handed, with the one opened through the
// tunnel, to a relay (relay/relay.h), so an idle client holds no thread.
//
// Threads. All started by start(), owned by the Server, and joined by stop()
// (or the destructor):
// - the relay's: its socket watcher's thread, which also learns when a
//   listener has connections waiting and takes them (never blocking), and
//   the relay's two workers, which carry every established stream;
// - at most kHandshakeWorkers workers of a bounded pool, one per client in
//   its handshake. A client has kRequestTimeout to send its request and the
//   tunnel kOpenTimeout to open its destination, so a worker is held for a
//   bounded time; beyond the workers kQueuedHandshakes clients may wait, and
//   further ones are closed at once;
// - two threads for each UDP association (udp_association.h), at most
//   kMaxAssociations of them; one whose control connection has ended is
//   joined when the next one starts.
// stop() stops accepting, cancels the opens under way and closes the clients
// still in their handshake (which frees their workers), joins the pool, stops
// the associations, then stops the relay, which aborts every stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/address.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/network.h"
#include "localproxy/udp_association.h"
#include "platform/listener.h"
#include "platform/worker_pool.h"
#include "relay/relay.h"

namespace halvirvpn::localproxy {

inline constexpr std::size_t kHandshakeWorkers = 16;
inline constexpr std::size_t kQueuedHandshakes = 64;
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kOpenTimeout{10};
// A relayed stream that has moved nothing either way for this long ends.
inline constexpr std::chrono::minutes kIdleLimit{10};
inline constexpr std::size_t kMaxAssociations = 16;

struct ServerSettings {
  base::Ipv4Endpoint socks;
  std::optional<base::Ipv4Endpoint> http;
};

class Server {
 public:
  // Listens on the settings' addresses and serves at once. `dialer` must
  // outlive the server; `tunnelUp` says whether the tunnel works now (a
  // client is told so rather than left waiting) and may run on any thread.
  static base::Result<std::unique_ptr<Server>> start(const ServerSettings& settings, engine::Dialer& dialer,
                                                     std::function<bool()> tunnelUp);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void stop();

 private:
  enum class Protocol { Socks5, Http };
  struct Listening {
    platform::TcpListener listener;
    Protocol protocol;
    std::optional<platform::SocketWatcher::Token> token;
  };

  Server(engine::Dialer& dialer, std::function<bool()> tunnelUp, std::unique_ptr<relay::Relay> relay);
  base::Status listen(base::Ipv4Endpoint local, Protocol protocol);
  // On the watcher's thread: takes every waiting connection.
  void acceptFrom(Listening& listening);
  // On a handshake worker.
  void serve(Protocol protocol, std::unique_ptr<base::StreamConnection> client);
  // Answers a UDP ASSOCIATE request and keeps the association.
  void associate(std::unique_ptr<base::StreamConnection> client);
  // Tracks a client in its handshake, so stop() can close it; false once stopping.
  bool track(base::StreamConnection* client);
  void untrack(base::StreamConnection* client);

  engine::Dialer& dialer_;
  const std::function<bool()> tunnelUp_;
  const base::ContextPtr ctx_;  // cancelled by stop(): ends the opens under way
  std::unique_ptr<relay::Relay> relay_;
  platform::WorkerPool handshakes_;
  std::vector<std::unique_ptr<Listening>> listening_;
  std::mutex mu_;
  bool stopping_ = false;
  std::unordered_set<base::StreamConnection*> inHandshake_;
  std::vector<std::unique_ptr<UdpAssociation>> associations_;
};

}  // namespace halvirvpn::localproxy
