// The handshake thread: handshake messages queued by the receive thread and
// handshakes the data path asks for, the peers' timers when the earliest
// falls due, and the device's events.
#include "wireguard/device.h"

namespace halvirvpn::wireguard {

// Only a closed queue ends this loop. The thread otherwise sleeps until a task arrives or the
// alarm's deadline passes, and with no deadline set it waits on the queue alone.
void Device::handshakeLoop() {
  // Device events are polled only on a pass whose alarm was due, so without this first deadline an
  // idle start could leave the Up event unread.
  timerAlarm_.bringForward(Clock::now() + kDeviceEventsDelay);
  for (;;) {
    const auto deadline = timerAlarm_.deadline();
    auto task = deadline ? handshakes_.popUntil(*deadline) : handshakes_.pop();
    // An empty result by itself may just mean that the deadline passed, so the closed queue is
    // checked too.
    if (!task && handshakes_.closed()) break;
    {
      std::shared_lock lock(config_);
      if (task && task->size > 0) handleHandshakeTask(*task);
      // Clearing the flag before the peers are scanned means that a request raised during the scan
      // sets it again for a later pass and is not lost.
      if (handshakeRequested_.exchange(false)) serveHandshakeRequests();
    }
    if (!timerAlarm_.takeDue(Clock::now())) continue;
    {
      // Taking the lock afresh gives a waiting set() or up() a chance to run between the message
      // and the timers.
      std::shared_lock lock(config_);
      runTimers(Clock::now());
    }
    pollDeviceEvents();  // outside config_: an Up event takes it exclusively
  }
}

// An empty task: the thread looks at its queue, its requests and its alarm.
void Device::wakeHandshakeThread() { handshakes_.tryPush(HandshakeTask{}); }

// Returns false when the message must be dropped. Below 128 queued tasks (1024 / 8) everything
// passes. From there on a sender needs a valid mac2, and failing that gets a cookie reply. The
// rate limiter comes last, so that a forged source address cannot use up the allowance of its real
// owner.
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

// Runs with config_ held shared. The type must already be known to be valid, because the optional
// is dereferenced unchecked. readMessage() ignores the size, but the task's 148-byte array is as
// large as the largest message read here.
void Device::handleHandshakeTask(const HandshakeTask& task) {
  const std::span<const std::uint8_t> bytes(task.bytes.data(), task.size);
  const auto now = Clock::now();
  switch (*messageTypeOf(bytes)) {
    case MessageType::Initiation: {
      const auto message = readMessage<MessageInitiation>(bytes);
      if (!passesLoadCheck(task, message.sender, message.mac1, mac2Offset<MessageInitiation>())) return;
      // An unknown static key gives null, which makes consumeInitiation() refuse the message.
      auto lookup = [this](const PublicKey& key) -> Handshake* {
        auto it = peers_.find(key);
        return it == peers_.end() ? nullptr : &it->second->handshake;
      };
      auto remote = consumeInitiation(identity_, message, lookup, now);
      if (!remote) return;
      Peer& peer = *peers_.at(*remote);
      log("received handshake initiation");
      {
        // The endpoint moves only now that the initiation is authenticated, so a forged datagram
        // cannot redirect the peer's traffic.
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
      auto entry = indices_.lookup(message.receiver);
      // An entry that already has a keypair names a finished session, so a duplicate of an earlier
      // response stops here.
      if (!entry || entry->keypair) return;
      Peer& peer = *entry->peer;
      if (!consumeResponse(identity_, peer.handshake, message)) return;
      std::shared_ptr<Keypair> keypair = deriveKeypair(peer.handshake.ours, now);
      if (!keypair) return;
      log("received handshake response");
      peer.handshakeIndex = 0;  // the index now names the session
      {
        std::lock_guard lock(peer.mutex);
        // install() binds the same index again, this time with the keypair, replacing the entry
        // made for the handshake.
        peer.keypairs.install(std::move(keypair));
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
      auto entry = indices_.lookup(message.receiver);
      // Unlike a response, a cookie reply is accepted whether its index names a handshake or a
      // session.
      if (entry) entry->peer->cookies.consumeReply(message, now);
      return;
    }
    case MessageType::Transport:
      return;
  }
}

void Device::serveHandshakeRequests() {
  for (auto& [_, peer] : peers_) {
    // Several requests for one peer before this pass collapse into a single initiation.
    if (peer->handshakeWanted.exchange(false)) sendInitiation(*peer, false);
  }
}

// Each peer's due actions are collected under its lock and carried out after the lock is released.
void Device::runTimers(Clock::time_point now) {
  for (auto& [_, peer] : peers_) {
    TimerActions actions;
    {
      std::lock_guard lock(peer->mutex);
      actions = expiredTimers(*peer, now);
      // The alarm that woke the thread has been taken, so each peer puts its next deadline back;
      // the earliest one decides the next wake-up.
      if (auto next = nextDeadline(peer->timers)) timerAlarm_.bringForward(*next);
    }
    if (actions.zeroKeyMaterial) {
      clearSessions(*peer);
      // With the sessions cleared, the peer's other due actions are skipped in this pass.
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
