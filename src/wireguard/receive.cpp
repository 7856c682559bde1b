// The socket-to-device direction: transport messages are decrypted in place
// and written to the device in batches; handshake messages go to the
// handshake thread, which also runs the timers.
#include <algorithm>
#include <cstring>

#include "wireguard/device.h"

namespace halvirvpn::wireguard {
namespace {

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kIpv6HeaderSize = 40;
// Room for the largest datagram we accept, whatever our own MTU: a peer with
// a larger MTU (up to jumbo frames) may send larger packets. Larger ones are
// dropped.
constexpr std::size_t kMaxDatagramSize = 16 * 1024;

struct InnerPacket {
  std::size_t length = 0;                 // without the padding
  std::span<const std::uint8_t> source;  // 4 or 16 bytes
};

// Checks that a decrypted payload is one IP packet and finds its source.
std::optional<InnerPacket> parseInner(std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty()) return std::nullopt;
  std::size_t length = 0;
  switch (plaintext[0] >> 4) {
    case 4:
      if (plaintext.size() < kIpv4HeaderSize) return std::nullopt;
      length = std::size_t{plaintext[2]} << 8 | plaintext[3];
      if (length < kIpv4HeaderSize || length > plaintext.size()) return std::nullopt;
      return InnerPacket{length, plaintext.subspan(12, 4)};
    case 6:
      if (plaintext.size() < kIpv6HeaderSize) return std::nullopt;
      length = kIpv6HeaderSize + (std::size_t{plaintext[4]} << 8 | plaintext[5]);
      if (length > plaintext.size()) return std::nullopt;
      return InnerPacket{length, plaintext.subspan(8, 16)};
    default:
      return std::nullopt;
  }
}

std::size_t expectedSize(MessageType type) {
  switch (type) {
    case MessageType::Initiation:
      return sizeof(MessageInitiation);
    case MessageType::Response:
      return sizeof(MessageResponse);
    case MessageType::CookieReply:
      return sizeof(MessageCookieReply);
    case MessageType::Transport:
      break;
  }
  return 0;
}

}  // namespace

void Device::receiveLoop() {
  const std::size_t batch = platform::UdpSocket::kMaxBatch;
  std::vector<std::vector<std::byte>> buffers(batch, std::vector<std::byte>(kMaxDatagramSize));
  std::vector<platform::UdpMessage> messages(batch);
  std::vector<std::span<std::byte>> writes;
  writes.reserve(batch);

  while (!closing_) {
    auto socket = currentSocket();
    if (!socket) break;
    for (std::size_t i = 0; i < batch; ++i) messages[i].data = buffers[i];
    auto count = socket->receive(messages);
    if (!count) {
      log("udp receive failed: " + count.error().message());
      break;
    }
    writes.clear();
    {
      std::shared_lock lock(config_);
      const auto now = Clock::now();
      // Consecutive messages usually belong to one session: look it up once.
      std::uint32_t cachedIndex = 0;
      std::optional<IndexEntry> cached;
      for (std::size_t i = 0; i < *count; ++i) {
        platform::UdpMessage& message = messages[i];
        if (message.size > message.data.size()) continue;
        std::span<std::uint8_t> datagram(reinterpret_cast<std::uint8_t*>(message.data.data()), message.size);
        auto type = messageTypeOf(datagram);
        if (!type) continue;
        if (*type != MessageType::Transport) {
          if (datagram.size() != expectedSize(*type)) continue;
          // MAC1 proves the sender knows our public key; anything else is
          // dropped before it costs the handshake thread anything.
          if (*type == MessageType::Initiation &&
              !cookieChecker_.checkMac1(datagram, mac1Offset<MessageInitiation>())) {
            continue;
          }
          if (*type == MessageType::Response && !cookieChecker_.checkMac1(datagram, mac1Offset<MessageResponse>())) {
            continue;
          }
          HandshakeTask task;
          std::memcpy(task.bytes.data(), datagram.data(), datagram.size());
          task.size = datagram.size();
          task.source = message.peer;
          handshakes_.tryPush(std::move(task));
          continue;
        }

        if (datagram.size() < kTransportMinSize) continue;
        const auto header = readMessage<MessageTransportHeader>(datagram);
        if (!cached || header.receiver != cachedIndex) {
          cached = lookupIndex(header.receiver);
          cachedIndex = header.receiver;
        }
        if (!cached || !cached->keypair) continue;
        Keypair& keypair = *cached->keypair;
        Peer& peer = *cached->peer;
        if (!sessionUsable(keypair, header.counter, now)) continue;
        const std::size_t plaintextSize = datagram.size() - kTransportMinSize;
        std::uint8_t* plaintext = datagram.data() + kTransportHeaderSize;
        if (!keypair.receiver.open(header.counter, plaintext, plaintextSize)) continue;
        if (!keypair.replay.accept(header.counter)) continue;

        {
          std::lock_guard peerLock(peer.mutex);
          // The first message on a session we answered confirms it.
          bool confirmed = false;
          if (peer.next.get() == &keypair) {
            dropKeypair(peer.previous);
            peer.previous = std::move(peer.current);
            peer.current = std::move(peer.next);
            timersHandshakeComplete(peer);
            confirmed = true;
          }
          peer.endpoint = message.peer;  // roaming: answer where the peer is now
          peer.rxBytes.fetch_add(datagram.size(), std::memory_order_relaxed);
          timersAnyAuthenticatedPacketReceived(peer);
          timersAnyAuthenticatedPacketTraversal(peer, now);
          if (plaintextSize > 0) timersDataReceived(peer, now);
          if (peer.current.get() == &keypair && keypair.initiator && now - keypair.created >= kRekeyOnReceiveAge) {
            wantHandshake(peer);
          }
          if (confirmed && !peer.staged.empty()) flushStaged(peer, now);
        }
        if (plaintextSize == 0) continue;  // keepalive

        auto inner = parseInner({plaintext, plaintextSize});
        // A peer may only send from addresses it is allowed to use.
        if (!inner || allowedIps_.lookup(inner->source) != &peer) continue;
        writes.push_back(message.data.subspan(0, kTransportHeaderSize + inner->length));
      }
    }
    if (!writes.empty()) {
      if (auto written = tun_->write(writes, kTransportHeaderSize); !written && !closing_) {
        log("device write failed: " + written.error().message());
      }
    }
  }
}

void Device::handshakeLoop() {
  auto nextTick = Clock::now() + kTimerTick;
  for (;;) {
    auto task = handshakes_.popUntil(nextTick);
    if (!task && handshakes_.closed()) break;
    {
      std::shared_lock lock(config_);
      if (task && task->size > 0) handleHandshakeTask(*task);
      if (handshakeRequested_.exchange(false)) serveHandshakeRequests();
    }
    const auto now = Clock::now();
    if (now >= nextTick) {
      {
        std::shared_lock lock(config_);
        runTimers(now);
      }
      pollDeviceEvents();
      nextTick = now + kTimerTick;
    }
  }
}

bool Device::passesLoadCheck(const HandshakeTask& task, std::uint32_t sender, const Mac& mac1, std::size_t mac2At) {
  if (handshakes_.size() < kUnderLoadQueueSize) return true;
  std::span<const std::uint8_t> bytes(task.bytes.data(), task.size);
  if (!cookieChecker_.checkMac2(bytes, mac2At, task.source)) {
    // Prove your address first: the cookie lets the next attempt through.
    auto reply = cookieChecker_.makeReply(sender, mac1, task.source);
    sendDatagram(asBytes(reply), task.source);
    return false;
  }
  return rateLimiter_.allow(task.source.address.value(), Clock::now());
}

void Device::handleHandshakeTask(const HandshakeTask& task) {
  const std::span<const std::uint8_t> bytes(task.bytes.data(), task.size);
  const auto now = Clock::now();
  switch (*messageTypeOf(bytes)) {
    case MessageType::Initiation: {
      const auto message = readMessage<MessageInitiation>(bytes);
      if (!passesLoadCheck(task, message.sender, message.mac1, mac2Offset<MessageInitiation>())) return;
      auto lookup = [this](const PublicKey& key) -> Handshake* {
        auto it = peers_.find(key);
        return it == peers_.end() ? nullptr : &it->second->handshake;
      };
      auto remote = consumeInitiation(identity_, message, lookup, now);
      if (!remote) return;
      Peer& peer = *peers_.at(*remote);
      log("received handshake initiation");
      {
        std::lock_guard lock(peer.mutex);
        peer.endpoint = task.source;
        peer.rxBytes.fetch_add(task.size, std::memory_order_relaxed);
        timersAnyAuthenticatedPacketReceived(peer);
        timersAnyAuthenticatedPacketTraversal(peer, now);
      }
      sendResponse(peer, now);
      return;
    }
    case MessageType::Response: {
      const auto message = readMessage<MessageResponse>(bytes);
      if (!passesLoadCheck(task, message.sender, message.mac1, mac2Offset<MessageResponse>())) return;
      auto entry = lookupIndex(message.receiver);
      if (!entry || entry->keypair) return;
      Peer& peer = *entry->peer;
      if (!consumeResponse(identity_, peer.handshake, message)) return;
      std::shared_ptr<Keypair> keypair = deriveKeypair(peer.handshake, now);
      if (!keypair) return;
      log("received handshake response");
      peer.handshakeIndex = 0;  // the index now names the session
      {
        std::lock_guard lock(peer.mutex);
        installKeypair(peer, std::move(keypair));
        peer.endpoint = task.source;
        peer.rxBytes.fetch_add(task.size, std::memory_order_relaxed);
        timersAnyAuthenticatedPacketReceived(peer);
        timersAnyAuthenticatedPacketTraversal(peer, now);
        timersHandshakeComplete(peer);
        timersSessionDerived(peer, now);
      }
      // The responder may send only once we have used the session.
      sendKeepalive(peer);
      return;
    }
    case MessageType::CookieReply: {
      const auto message = readMessage<MessageCookieReply>(bytes);
      auto entry = lookupIndex(message.receiver);
      if (entry) entry->peer->cookies.consumeReply(message, now);
      return;
    }
    case MessageType::Transport:
      return;
  }
}

void Device::serveHandshakeRequests() {
  for (auto& [_, peer] : peers_) {
    if (peer->handshakeWanted.exchange(false)) sendInitiation(*peer, false);
  }
}

void Device::runTimers(Clock::time_point now) {
  for (auto& [_, peer] : peers_) {
    TimerActions actions;
    {
      std::lock_guard lock(peer->mutex);
      actions = expiredTimers(*peer, now);
    }
    if (actions.zeroKeyMaterial) {
      clearSessions(*peer);
      continue;
    }
    if (actions.retransmitHandshake) {
      log("retrying handshake");
      sendInitiation(*peer, true);
    }
    if (actions.newHandshake) {
      log("no answer to data: new handshake");
      sendInitiation(*peer, false);
    }
    if (actions.sendKeepalive) sendKeepalive(*peer);
  }
}

void Device::pollDeviceEvents() {
  while (auto event = tun_->events().tryPop()) {
    if (*event != engine::DeviceEvent::Up) continue;
    if (auto status = up(); !status) log("bringing the engine up failed: " + status.error().message());
  }
}

}  // namespace halvirvpn::wireguard
