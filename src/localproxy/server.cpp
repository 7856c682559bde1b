#include "localproxy/server.h"

#include <utility>

#include "localproxy/http_exchange.h"
#include "localproxy/stream_input.h"
#include "platform/socket_watcher.h"
#include "proxy/socks5.h"

namespace halvirvpn::localproxy {
namespace {

// Enough for the handshake's buffers, its reader and a dial through the stack.
constexpr std::size_t kHandshakeStackBytes = 256 * 1024;
constexpr std::chrono::seconds kIdleWorkerTimeout{30};
// How long a listener rests after an accept failed for another reason than
// an empty queue.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
constexpr std::size_t kSweeperStackBytes = 64 * 1024;

}  // namespace

base::Result<std::unique_ptr<Server>> Server::start(const ServerSettings& settings, engine::Dialer& dialer,
                                                    std::function<bool()> tunnelUp) {
  auto relay = relay::Relay::start({});
  if (!relay) return relay.error();
  std::unique_ptr<Server> server(new Server(dialer, std::move(tunnelUp), std::move(*relay)));
  HALVIRVPN_TRY(server->listen(settings.socks, Protocol::Socks5));
  if (settings.http) HALVIRVPN_TRY(server->listen(*settings.http, Protocol::Http));
  auto sweeper = platform::Thread::start(kSweeperStackBytes, [self = server.get()] { self->closeIdle(); });
  if (!sweeper) return sweeper.error();
  server->sweeper_ = std::move(*sweeper);
  return server;
}

Server::Server(engine::Dialer& dialer, std::function<bool()> tunnelUp, std::unique_ptr<relay::Relay> relay)
    : dialer_(dialer),
      tunnelUp_(std::move(tunnelUp)),
      ctx_(base::Context::withCancel(base::Context::background())),
      relay_(std::move(relay)),
      handshakes_({.maxWorkers = kHandshakeWorkers,
                   .stackBytes = kHandshakeStackBytes,
                   .idleTimeout = kIdleWorkerTimeout,
                   .maxQueued = kQueuedHandshakes}) {}

Server::~Server() { stop(); }

base::Status Server::listen(base::Ipv4Endpoint local, Protocol protocol) {
  auto listener = platform::TcpListener::open(local);
  if (!listener) return listener.error().wrap("listen on " + local.toString());
  auto& listening = *listening_.emplace_back(std::make_unique<Listening>(Listening{std::move(*listener), protocol}));
  auto& watcher = relay_->watcher();
  auto token = watcher.add(listening.listener.native(), [this, &listening] { acceptFrom(listening); });
  if (!token) return token.error();
  listening.token = *token;
  watcher.arm(*token, platform::SocketWatcher::kReadable);
  return base::Status::success();
}

void Server::acceptFrom(Listening& listening) {
  for (;;) {
    auto accepted = listening.listener.tryAccept();
    if (!accepted) {
      if (base::wouldBlock(accepted.error())) break;
      // Out of descriptors, say: the connection stays queued and the
      // listener readable, so arming again now would spin. A worker arms it
      // after a pause (at once when stopping); refused, it is armed at once.
      if (handshakes_.trySubmit([this, &listening] {
            ctx_->waitFor(kAcceptRetryPause);
            relay_->watcher().arm(*listening.token, platform::SocketWatcher::kReadable);
          })) {
        return;
      }
      break;
    }
    // A std::function must be copyable: the client travels in a shared
    // holder, and a refused task closes it as its captures go.
    auto client = std::make_shared<std::unique_ptr<base::StreamConnection>>(std::move(*accepted));
    handshakes_.trySubmit([this, protocol = listening.protocol, client] {
      if (protocol == Protocol::Http) {
        serveHttp(std::move(*client));
      } else {
        serveSocks5(std::move(*client));
      }
    });
  }
  relay_->watcher().arm(*listening.token, platform::SocketWatcher::kReadable);
}

Opener Server::opener() {
  return [this](const proxy::Destination& destination) -> Opened {
    if (!tunnelUp_()) return OpenFailure::TunnelDown;
    return openThroughTunnel(base::Context::withTimeout(ctx_, kOpenTimeout), dialer_, destination);
  };
}

void Server::serveSocks5(std::unique_ptr<base::StreamConnection> client) {
  if (!track(client.get())) return;
  const auto deadline = base::Clock::now() + kRequestTimeout;
  client->setReadDeadline(deadline);
  client->setWriteDeadline(deadline);
  auto outcome = socks5Handshake(*client, opener());
  untrack(client.get());
  if (std::holds_alternative<UdpAssociateRequest>(outcome)) return associate(std::move(client));
  if (auto* established = std::get_if<Established>(&outcome)) {
    relayTunnel(std::move(client), std::move(*established), deadline);
  }
}

void Server::serveHttp(std::unique_ptr<base::StreamConnection> client) {
  if (!track(client.get())) return;
  // Back from parking, if it was.
  if (!platform::detachFromWatcher(*client).ok()) return untrack(client.get());
  StreamInput input(*client);
  base::StreamConnection* upstream = nullptr;
  const UpstreamWatch watch = [this, &upstream](base::StreamConnection* opened) {
    if (opened == nullptr) {
      untrack(upstream);
      return true;
    }
    upstream = opened;
    return track(opened);
  };
  for (;;) {
    const auto deadline = base::Clock::now() + kRequestTimeout;
    client->setReadDeadline(deadline);
    client->setWriteDeadline(deadline);
    auto outcome = httpExchange(input, opener(), watch, kExchangeStall);
    if (!std::holds_alternative<Exchanged>(outcome)) {
      untrack(client.get());
      if (auto* established = std::get_if<Established>(&outcome)) {
        relayTunnel(std::move(client), std::move(*established), deadline);
      }
      return;
    }
    if (!input.empty()) continue;  // the next request has come already
    untrack(client.get());
    std::vector<std::byte> arrived;
    client = park(std::move(client), arrived);
    if (!client) return;
    if (!track(client.get())) return;
    input.give(arrived);
  }
}

void Server::relayTunnel(std::unique_ptr<base::StreamConnection> client, Established established,
                         base::Clock::time_point deadline) {
  auto& upstream = *established.upstream;
  upstream.setWriteDeadline(deadline);
  if (!established.ahead.empty() && !upstream.write(established.ahead).ok()) return;
  upstream.setWriteDeadline(std::nullopt);
  client->setReadDeadline(std::nullopt);
  client->setWriteDeadline(std::nullopt);
  if (!platform::attachToWatcher(*client, relay_->watcher()).ok()) return;
  relay_->addStream(std::move(client), std::move(established.upstream),
                    std::make_unique<relay::FlowActivity>(kIdleLimit), [] {});
}

std::unique_ptr<base::StreamConnection> Server::park(std::unique_ptr<base::StreamConnection> client,
                                                     std::vector<std::byte>& arrived) {
  if (!platform::attachToWatcher(*client, relay_->watcher()).ok()) return nullptr;
  auto* raw = client.get();
  // Armed by a read that finds nothing; the function runs only after that.
  client->onReady([this, raw] { resume(raw); });
  arrived.resize(StreamInput::kReadBytes);
  base::Result<std::size_t> n = base::closedError();
  {
    std::lock_guard lock(mu_);
    if (stopping_ || parked_.size() >= kMaxParkedClients) return nullptr;  // closes as it goes
    // Under the lock, so that resume() finds the client parked.
    n = client->tryRead(arrived);
    if (!n && base::wouldBlock(n.error())) {
      parked_.emplace(raw, Parked{std::move(client), base::Clock::now() + kKeepAliveIdle});
      parkedChanged_.notify_all();
      return nullptr;
    }
  }
  if (!n || *n == 0 || !platform::detachFromWatcher(*client).ok()) return nullptr;  // gone
  arrived.resize(*n);
  return client;
}

void Server::resume(base::StreamConnection* client) {
  std::unique_ptr<base::StreamConnection> taken;
  {
    std::lock_guard lock(mu_);
    const auto it = parked_.find(client);
    if (it == parked_.end()) return;  // closed meanwhile
    taken = std::move(it->second.client);
    parked_.erase(it);
  }
  // Refused (the pool is full or stopping), the client closes as the task goes.
  auto holder = std::make_shared<std::unique_ptr<base::StreamConnection>>(std::move(taken));
  handshakes_.trySubmit([this, holder] { serveHttp(std::move(*holder)); });
}

void Server::closeIdle() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = base::Clock::now();
    auto next = base::Clock::time_point::max();
    std::vector<std::unique_ptr<base::StreamConnection>> idle;
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (it->second.idleAt <= now) {
        idle.push_back(std::move(it->second.client));
        it = parked_.erase(it);
      } else {
        next = std::min(next, it->second.idleAt);
        ++it;
      }
    }
    if (!idle.empty()) {
      // Closing waits for a resume() under way, which waits for the lock.
      lock.unlock();
      idle.clear();
      lock.lock();
    } else if (next == base::Clock::time_point::max()) {
      parkedChanged_.wait(lock);
    } else {
      parkedChanged_.wait_until(lock, next);
    }
  }
}

void Server::associate(std::unique_ptr<base::StreamConnection> client) {
  namespace socks5 = proxy::socks5;
  const auto fail = [&client] { (void)client->write(socks5::encodeReply(socks5::Reply::GeneralFailure)); };
  {
    std::lock_guard lock(mu_);
    // Ended ones have let their threads go: joining them takes no time.
    std::erase_if(associations_, [](const auto& association) { return association->ended(); });
    if (stopping_ || associations_.size() >= kMaxAssociations) return fail();
  }
  auto association =
      UdpAssociation::bind(client->localEndpoint().address, client->remoteEndpoint().address, dialer_);
  if (!association) return fail();
  if (!client->write(socks5::encodeReply(socks5::Reply::Succeeded, (*association)->bound())).ok()) return;
  client->setReadDeadline(std::nullopt);
  client->setWriteDeadline(std::nullopt);
  if (!(*association)->start(std::move(client), relay_->watcher()).ok()) return;
  std::lock_guard lock(mu_);
  // Stopping meanwhile: the association stops as it goes.
  if (!stopping_) associations_.push_back(std::move(*association));
}

bool Server::track(base::StreamConnection* client) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  inHandshake_.insert(client);
  return true;
}

void Server::untrack(base::StreamConnection* client) {
  std::lock_guard lock(mu_);
  inHandshake_.erase(client);
}

void Server::stop() {
  std::unordered_map<base::StreamConnection*, Parked> parked;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Under the lock: a worker untracks a connection before it lets it go.
    for (auto* connection : inHandshake_) connection->close();
    parked = std::move(parked_);
    parkedChanged_.notify_all();
  }
  parked.clear();  // outside the lock, for the same reason as in closeIdle()
  sweeper_.join();
  ctx_->cancel();
  for (const auto& listening : listening_) {
    if (listening->token) relay_->watcher().remove(*listening->token);
  }
  handshakes_.stop();
  {
    std::lock_guard lock(mu_);
    associations_.clear();
  }
  relay_->stop();
}

}  // namespace halvirvpn::localproxy
