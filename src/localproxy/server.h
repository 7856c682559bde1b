// The local proxy of "account connect": SOCKS5 and HTTP-proxy listeners on
// this computer whose clients' streams go through the tunnel to the node.
// Each client's request is read and answered by a handshake worker
// (handshake.h, http_exchange.h); a tunnel's stream is then handed, with the
// one opened through the tunnel, to a relay (relay/relay.h), so an idle
// client holds no thread. An HTTP client's plain requests are carried out
// one at a time on a worker, response body included; between them a client
// that keeps its connection is parked on the relay's socket watcher, holding
// no thread, and comes back to a worker when its next request arrives.
//
// Threads. All started by start(), owned by the Server, and joined by stop()
// (or the destructor):
// - the relay's: its socket watcher's thread, which also learns when a
//   listener has connections waiting and takes them, and when a parked
//   client has sent something and hands it to the pool (never blocking), and
//   the relay's two workers, which carry every established stream;
// - at most kHandshakeWorkers workers of a bounded pool, one per client in
//   its handshake or exchange. A client has kRequestTimeout to send each
//   request and the tunnel kOpenTimeout to open its destination; after that
//   each read and write of an exchange waits at most kExchangeStall, so a
//   worker is held while bytes move or for a bounded time. A body stays on
//   its worker because its end must be found to go on with the connection
//   (and a cut one turned into an abort): a long download holds a worker as
//   long as it moves. Beyond the workers kQueuedHandshakes clients may wait,
//   and further ones are closed at once;
// - the idle sweeper, which closes parked clients after kKeepAliveIdle;
// - two threads for each UDP association (udp_association.h), at most
//   kMaxAssociations of them; one whose control connection has ended is
//   joined when the next one starts.
// stop() stops accepting, cancels the opens under way, closes the clients
// in their handshake or exchange and their upstream connections (which
// frees their workers) and the parked clients, joins the pool and the
// sweeper, stops the associations, then stops the relay, which aborts every
// stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/address.h"
#include "base/connection.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/network.h"
#include "localproxy/handshake.h"
#include "localproxy/open.h"
#include "localproxy/udp_association.h"
#include "platform/listener.h"
#include "platform/thread.h"
#include "platform/worker_pool.h"
#include "relay/relay.h"

namespace halvirvpn::localproxy {

inline constexpr std::size_t kHandshakeWorkers = 16;
inline constexpr std::size_t kQueuedHandshakes = 64;
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kOpenTimeout{10};
// The longest one read or write of an HTTP exchange waits, the upstream's
// response head included.
inline constexpr std::chrono::seconds kExchangeStall{30};
// An HTTP client that keeps its connection has this long to start its next request.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::size_t kMaxParkedClients = 1024;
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
  void serveSocks5(std::unique_ptr<base::StreamConnection> client);
  void serveHttp(std::unique_ptr<base::StreamConnection> client);
  // Hands a client whose tunnel is open to the relay.
  void relayTunnel(std::unique_ptr<base::StreamConnection> client, Established established, base::Clock::time_point deadline);
  // Parks a client between requests, or returns it at once with what it
  // has sent already (in `arrived`); nullptr when parked or closed.
  std::unique_ptr<base::StreamConnection> park(std::unique_ptr<base::StreamConnection> client,
                                               std::vector<std::byte>& arrived);
  // On the watcher's thread: a parked client has sent something, or gone.
  void resume(base::StreamConnection* client);
  // The sweeper's thread.
  void closeIdle();
  Opener opener();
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
  std::unordered_set<base::StreamConnection*> inHandshake_;  // and upstreams of exchanges
  struct Parked {
    std::unique_ptr<base::StreamConnection> client;
    base::Clock::time_point idleAt;
  };
  std::unordered_map<base::StreamConnection*, Parked> parked_;
  std::condition_variable parkedChanged_;
  platform::Thread sweeper_;
  std::vector<std::unique_ptr<UdpAssociation>> associations_;
};

}  // namespace halvirvpn::localproxy
