#include "localproxy/server.h"

#include <utility>

#include "localproxy/handshake.h"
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

}  // namespace

base::Result<std::unique_ptr<Server>> Server::start(const ServerSettings& settings, engine::Dialer& dialer,
                                                    std::function<bool()> tunnelUp) {
  auto relay = relay::Relay::start({});
  if (!relay) return relay.error();
  std::unique_ptr<Server> server(new Server(dialer, std::move(tunnelUp), std::move(*relay)));
  HALVIRVPN_TRY(server->listen(settings.socks, Protocol::Socks5));
  if (settings.http) HALVIRVPN_TRY(server->listen(*settings.http, Protocol::Http));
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
    handshakes_.trySubmit([this, protocol = listening.protocol, client] { serve(protocol, std::move(*client)); });
  }
  relay_->watcher().arm(*listening.token, platform::SocketWatcher::kReadable);
}

void Server::serve(Protocol protocol, std::unique_ptr<base::StreamConnection> client) {
  if (!track(client.get())) return;
  const auto deadline = base::Clock::now() + kRequestTimeout;
  client->setReadDeadline(deadline);
  client->setWriteDeadline(deadline);
  const Opener open = [this](const proxy::Destination& destination) -> Opened {
    if (!tunnelUp_()) return OpenFailure::TunnelDown;
    return openThroughTunnel(base::Context::withTimeout(ctx_, kOpenTimeout), dialer_, destination);
  };
  std::optional<Established> established;
  if (protocol == Protocol::Http) {
    established = httpHandshake(*client, open);
  } else {
    auto outcome = socks5Handshake(*client, open);
    if (std::holds_alternative<UdpAssociateRequest>(outcome)) {
      untrack(client.get());
      return associate(std::move(client));
    }
    if (auto* done = std::get_if<Established>(&outcome)) established = std::move(*done);
  }
  untrack(client.get());
  if (!established) return;
  auto& upstream = *established->upstream;
  upstream.setWriteDeadline(deadline);
  if (!established->ahead.empty() && !upstream.write(established->ahead).ok()) return;
  upstream.setWriteDeadline(std::nullopt);
  client->setReadDeadline(std::nullopt);
  client->setWriteDeadline(std::nullopt);
  if (!platform::attachToWatcher(*client, relay_->watcher()).ok()) return;
  relay_->addStream(std::move(client), std::move(established->upstream),
                    std::make_unique<relay::FlowActivity>(kIdleLimit), [] {});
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
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Under the lock: a worker untracks its client before it lets it go.
    for (auto* client : inHandshake_) client->close();
  }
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
