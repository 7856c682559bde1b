#include "wireguard/device.h"

#include <cstdio>

namespace halvirvpn::wireguard {

Device::Device(std::shared_ptr<engine::PacketDevice> tun, EngineOptions options)
    : tun_(std::move(tun)),
      options_(options),
      crypto_(options.cryptoWorkers.value_or(CryptoPool::workersFor(std::thread::hardware_concurrency())),
              options.packetsPerChunk) {
  // The handshake thread also watches the device's events, which may bring
  // the engine up before anyone calls up().
  handshakeThread_ = std::thread([this] { handshakeLoop(); });
}

Device::~Device() { close(); }

base::Status Device::set(std::string_view text) {
  auto update = parseConfig(text);
  if (!update) return update.error();
  {
    std::lock_guard lock(config_);
    if (closing_) return base::makeError("engine is closed");
    // Binding is the one step that can fail, so it comes before any change.
    if (update->listenPort && up_ && socket_ && *update->listenPort != socket_->localPort()) {
      auto socket = platform::UdpSocket::bind(*update->listenPort);
      if (!socket) return socket.error();
      if (socket_) socket_->wake();
      socket_ = std::move(*socket);
    }
    apply(*update);
  }
  return base::Status::success();
}

void Device::apply(ConfigUpdate& update) {
  if (update.listenPort) listenPort_ = *update.listenPort;
  if (update.fwmark) fwmark_ = *update.fwmark;
  if (update.privateKey) setPrivateKey(*update.privateKey);
  // replace_peers sets the old table aside: a peer the text lists again may
  // be taken back from it (see admitPeer), the rest go once the text is done.
  PeerMap previous;
  if (update.replacePeers) previous.swap(peers_);
  std::vector<Peer*> keepalives;
  for (PeerUpdate& change : update.peers) {
    if (change.remove) {
      retirePeer(peers_, change.publicKey);
      retirePeer(previous, change.publicKey);
      continue;
    }
    auto found = peers_.find(change.publicKey);
    // A peer (re)added by this text has only the configuration the text gives it.
    const bool added = found == peers_.end();
    if (added) {
      // Our own key as a peer would be a tunnel to ourselves: ignored.
      if (change.updateOnly || (identity_.privateKey && change.publicKey == identity_.publicKey)) continue;
      found = peers_.emplace(change.publicKey, admitPeer(previous, change)).first;
    }
    Peer& peer = *found->second;
    if (change.presharedKey) peer.handshake.presharedKey = *change.presharedKey;
    {
      std::lock_guard lock(peer.mutex);
      if (change.endpoint) peer.endpoint = change.endpoint;
      const auto interval = change.persistentKeepalive.value_or(added ? std::chrono::seconds(0) : peer.persistentKeepalive);
      if (peer.persistentKeepalive.count() == 0 && interval.count() > 0 && up_) keepalives.push_back(&peer);
      peer.persistentKeepalive = interval;
    }
    if (change.replaceAllowedIps) allowedIps_.removePeer(&peer);
    for (const IpPrefix& prefix : change.allowedIps) allowedIps_.insert(prefix, &peer);
  }
  while (!previous.empty()) retirePeer(previous, previous.begin()->first);
  for (Peer* peer : keepalives) sendKeepalive(*peer);
}

// The one place that decides what a peer listed again after replace_peers
// keeps. With the same preshared key it is the same tunnel: its handshake,
// sessions, endpoint, timers and waiting packets stay, so traffic goes on
// without a new handshake; only its counters and allowed IPs start afresh.
// A different preshared key must be what the next handshake uses, so the old
// peer goes with its sessions and a new one takes its place.
std::unique_ptr<Peer> Device::admitPeer(PeerMap& previous, const PeerUpdate& change) {
  auto old = previous.extract(change.publicKey);
  if (old) {
    Peer& peer = *old.mapped();
    if (constantTimeEqual(peer.handshake.presharedKey, change.presharedKey.value_or(Key{}))) {
      peer.rxBytes.store(0, std::memory_order_relaxed);
      peer.txBytes.store(0, std::memory_order_relaxed);
      allowedIps_.removePeer(&peer);
      return std::move(old.mapped());
    }
    retire(std::move(old.mapped()));
  }
  return std::make_unique<Peer>(change.publicKey, identity_, indices_, timerAlarm_);
}

void Device::setPrivateKey(const Key& key) {
  std::optional<Key> privateKey;
  std::optional<PublicKey> publicKey;
  if (!key.isZero()) {
    privateKey = key;
    publicKey = publicKeyOf(key);
    if (!publicKey) privateKey.reset();
  }
  if (privateKey == std::nullopt && !identity_.privateKey) return;
  if (privateKey && identity_.privateKey && privateKey->bytes == identity_.privateKey->bytes) return;
  identity_.privateKey = privateKey;
  identity_.publicKey = publicKey.value_or(PublicKey{});
  cookieChecker_.setLocalPublicKey(publicKey);
  // Sessions made under the old key end; a peer with our new public key would
  // be ourselves and goes.
  if (publicKey) retirePeer(peers_, *publicKey);
  for (auto& [_, peer] : peers_) {
    clearSessions(*peer);
    peer->handshake.setIdentity(identity_);
  }
}

void Device::retirePeer(PeerMap& peers, const PublicKey& key) {
  if (auto node = peers.extract(key)) retire(std::move(node.mapped()));
}

// Nothing may point at a peer once it is gone: its session and handshake
// indices and its prefixes go first, so its packets are refused at once.
void Device::retire(std::unique_ptr<Peer> peer) {
  clearSessions(*peer);
  allowedIps_.removePeer(peer.get());
}

void Device::clearSessions(Peer& peer) {
  std::lock_guard lock(peer.mutex);
  peer.keypairs.clear();
  if (peer.handshakeIndex) indices_.remove(std::exchange(peer.handshakeIndex, 0));
  peer.handshake.clear();
  peer.staged.clear();
  peer.timers = {};
}

base::Status Device::up() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (closing_) return base::makeError("engine is closed");
  if (up_) return base::Status::success();
  {
    std::lock_guard lock(config_);
    auto socket = platform::UdpSocket::bind(listenPort_);
    if (!socket) return socket.error();
    socket_ = std::move(*socket);
    if (auto mtu = tun_->mtu(); mtu && *mtu >= 576) mtu_ = static_cast<std::size_t>(*mtu);
    up_ = true;
  }
  receiveThread_ = std::thread([this] { receiveLoop(); });
  sendThread_ = std::thread([this] { sendLoop(); });
  // Peers with a persistent keepalive announce themselves at once.
  std::shared_lock lock(config_);
  for (auto& [_, peer] : peers_) {
    bool announce;
    {
      std::lock_guard peerLock(peer->mutex);
      announce = peer->persistentKeepalive.count() > 0;
    }
    if (announce) sendKeepalive(*peer);
  }
  return base::Status::success();
}

base::Result<std::string> Device::get() {
  DeviceStatus status;
  {
    std::shared_lock lock(config_);
    status.privateKey = identity_.privateKey;
    status.listenPort = socket_ ? socket_->localPort() : listenPort_;
    status.fwmark = fwmark_;
    for (auto& [key, peer] : peers_) {
      PeerStatus& out = status.peers.emplace_back();
      out.publicKey = key;
      out.presharedKey = peer->handshake.presharedKey;
      {
        std::lock_guard peerLock(peer->mutex);
        out.endpoint = peer->endpoint;
        out.lastHandshake = peer->lastHandshake;
        out.persistentKeepalive = peer->persistentKeepalive;
      }
      out.txBytes = peer->txBytes.load(std::memory_order_relaxed);
      out.rxBytes = peer->rxBytes.load(std::memory_order_relaxed);
      out.allowedIps = allowedIps_.prefixesOf(peer.get());
    }
  }
  return formatConfig(status);
}

void Device::close() {
  {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
  }
  handshakes_.close();
  (void)tun_->close();
  if (auto socket = currentSocket()) socket->wake();
  for (std::thread* thread : {&handshakeThread_, &receiveThread_, &sendThread_}) {
    if (thread->joinable()) thread->join();
  }
  crypto_.stop();
  std::lock_guard lock(config_);
  while (!peers_.empty()) retirePeer(peers_, peers_.begin()->first);
  identity_.privateKey.reset();
  socket_.reset();
}

std::shared_ptr<platform::UdpSocket> Device::currentSocket() {
  std::shared_lock lock(config_);
  return socket_;
}

void Device::log(std::string_view message) const {
  if (options_.verbose) std::fprintf(stderr, "wireguard: %.*s\n", static_cast<int>(message.size()), message.data());
}

base::Result<std::unique_ptr<engine::WireGuardEngine>> createEngine(std::shared_ptr<engine::PacketDevice> device,
                                                                     EngineOptions options) {
  if (!device) return base::makeError("no packet device");
  return std::unique_ptr<engine::WireGuardEngine>(std::make_unique<Device>(std::move(device), options));
}

}  // namespace halvirvpn::wireguard
