// The device-to-socket direction: route each packet to its peer by
// destination, encrypt it under the peer's current session (or keep it until
// there is one) and send the batch in one call.
#include <algorithm>
#include <cstring>

#include "wireguard/device.h"
#include "wireguard/ip_header.h"

namespace halvirvpn::wireguard {
namespace {

std::span<std::byte> asStdBytes(std::span<std::uint8_t> bytes) {
  return {reinterpret_cast<std::byte*>(bytes.data()), bytes.size()};
}

}  // namespace

// Prepares a message in place and returns the AEAD job without running it: seal() runs it at once,
// sendLoop() collects a batch. The counter is taken first and not given back on failure, so no two
// messages of a session share one.
std::optional<AeadItem> Device::frame(Keypair& keypair, std::span<std::uint8_t> buffer, std::size_t length) {
  const std::uint64_t counter = keypair.sendCounter.fetch_add(1, std::memory_order_relaxed);
  if (counter >= kRejectAfterMessages) return std::nullopt;
  // Were the multiple 16 and mtu_ 1420, 100 bytes would pad to 112, and 1415 to 1420 rather than
  // 1424.
  std::size_t padded = std::min((length + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple, mtu_);
  // For a packet longer than mtu_ the cap above falls below length; without this line padded -
  // length would wrap around in the memset.
  padded = std::max(padded, length);
  if (kTransportMinSize + padded > buffer.size()) return std::nullopt;
  std::uint8_t* plaintext = buffer.data() + kTransportHeaderSize;
  // Buffers are reused, so the padding may still hold bytes of an earlier packet.
  std::memset(plaintext + length, 0, padded - length);
  MessageTransportHeader header{static_cast<std::uint32_t>(MessageType::Transport), keypair.remoteIndex, counter};
  std::memcpy(buffer.data(), &header, sizeof(header));
  return AeadItem{&keypair.sealers, counter, plaintext, padded};
}

// Frames and encrypts on the calling thread, returning the whole message's size. Zero can only
// mean failure, since even an empty message takes kTransportMinSize bytes.
std::size_t Device::seal(Keypair& keypair, std::span<std::uint8_t> buffer, std::size_t length) {
  auto item = frame(keypair, buffer, length);
  if (!item || !keypair.sender.seal(item->counter, item->data, item->length)) return 0;
  return kTransportMinSize + item->length;
}

// Waits for the device's next packets, then keeps reading while it says more
// are waiting, so that a device that reads one packet at a time still fills a
// socket batch. Returns how many packets are in the buffers.
base::Result<std::size_t> Device::readBatch(std::span<const std::span<std::byte>> buffers,
                                            std::span<std::size_t> sizes) {
  // At least 1, so that the loop advances, and at most the number of buffers, so that the first
  // subspan fits.
  const std::size_t perRead = std::clamp<std::size_t>(tun_->batchSize(), 1, buffers.size());
  std::size_t count = 0;
  // Another read starts only if a full perRead still fits: with 128 buffers and perRead 48, it
  // needs count to be 80 or less.
  do {
    auto got = tun_->read(buffers.subspan(count, perRead), sizes.subspan(count, perRead), kTransportHeaderSize);
    if (!got) return got.error();
    count += std::min(*got, perRead);
  } while (count + perRead <= buffers.size() && tun_->pendingPackets() > 0);
  return count;
}

void Device::sendLoop() {
  constexpr std::size_t batch = platform::UdpSocket::kMaxBatch;
  const std::size_t bufferSize = kTransportHeaderSize + mtu_ + kPaddingMultiple + kAeadTagSize;
  std::vector<std::vector<std::uint8_t>> buffers(batch, std::vector<std::uint8_t>(bufferSize));
  std::vector<std::span<std::byte>> views;
  for (auto& buffer : buffers) views.push_back(asStdBytes(buffer));
  std::vector<std::size_t> sizes(batch);
  std::vector<platform::UdpMessage> outgoing;
  outgoing.reserve(batch);
  std::vector<AeadItem> sealing;  // outgoing[i]'s AEAD
  sealing.reserve(batch);
  // The batch's sessions, kept while they are sealed with no peer lock held.
  std::vector<std::shared_ptr<Keypair>> sessions;

  while (!closing_) {
    auto count = readBatch(views, sizes);
    if (!count) {
      if (!closing_) log("device read failed: " + count.error().message());
      break;
    }
    outgoing.clear();
    sealing.clear();
    sessions.clear();
    // Taken only after the blocking read, so an idle device does not hold up configuration
    // changes, and kept until the batch is sent, so peers and socket_ stay put.
    std::shared_lock lock(config_);
    const auto now = Clock::now();
    PeerRunLock peerLock;
    for (std::size_t i = 0; i < *count; ++i) {
      // The limit works out to mtu_, which leaves room for padding and tag behind the longest
      // packet.
      const std::size_t length = std::min(sizes[i], bufferSize - kTransportHeaderSize - kPaddingMultiple - kAeadTagSize);
      std::span<std::uint8_t> buffer = buffers[i];
      auto packet = buffer.subspan(kTransportHeaderSize, length);
      const auto ip = IpHeader::of(packet);
      Peer* peer = ip ? allowedIps_.lookup(ip->destination()) : nullptr;
      if (!peer) continue;
      peerLock.hold(*peer);

      Keypair* keypair = peer->keypairs.current().get();
      if (!keypair || !peer->endpoint ||
          !sessionUsable(*keypair, keypair->sendCounter.load(std::memory_order_relaxed), now)) {
        // The packet is copied into the queue, because the next read overwrites this buffer.
        stage(*peer, packet);
        continue;
      }
      // Older packets go first, so they get lower counters than this one.
      if (!peer->staged.empty()) flushStaged(*peer, now);
      auto item = frame(*keypair, buffer, length);
      if (!item) continue;
      // Comparing with the last entry alone is enough to avoid most repeats; a session listed
      // twice is merely held twice.
      if (sessions.empty() || sessions.back().get() != keypair) sessions.push_back(peer->keypairs.current());
      sealing.push_back(*item);
      const std::size_t size = kTransportMinSize + item->length;
      // Points into the read buffer, which the crypto step seals in place. It is pushed together
      // with the AEAD job, so both vectors share an index.
      outgoing.push_back({asStdBytes(buffer.first(size)), 0, *peer->endpoint});
      peer->txBytes.fetch_add(size, std::memory_order_relaxed);
      timersAnyAuthenticatedPacketTraversal(*peer, now);
      timersAnyAuthenticatedPacketSent(*peer);
      timersDataSent(*peer, now);
      // The initiator of a session renews it before it ages out.
      if (keypair->initiator && (now - keypair->created >= kRekeyAfterTime ||
                                 keypair->sendCounter.load(std::memory_order_relaxed) >= kRekeyAfterMessages)) {
        wantHandshake(*peer);
      }
    }
    // Sealing needs no peer state, so other threads can use the peer meanwhile; `sessions` keeps
    // the keys alive if its session is replaced.
    peerLock.release();
    // Counters were handed out in batch order above; the batch goes out in
    // that order once all of it is sealed.
    crypto_.process(sealing);
    std::size_t sealed = 0;
    for (std::size_t i = 0; i < outgoing.size(); ++i) {
      // Closes the gaps left by failed jobs: if 0 and 2 of three are done, they move to 0 and 1.
      // sealed never passes i, so no unread entry is overwritten.
      if (sealing[i].done) outgoing[sealed++] = outgoing[i];
    }
    outgoing.resize(sealed);
    if (!outgoing.empty() && socket_) {
      if (auto sent = socket_->send(outgoing); !sent) log("udp send failed: " + sent.error().message());
    }
  }
}

// Called with the peer's lock held.
void Device::stage(Peer& peer, std::span<const std::uint8_t> packet) {
  // The same size as sendLoop()'s buffers, so the packet can later be framed and sealed inside its
  // slot.
  peer.staged.push(packet, kTransportHeaderSize + mtu_ + kPaddingMultiple + kAeadTagSize);
  wantHandshake(peer);
}

// Sends the packets that waited for a session; called with the peer's lock
// held and a usable current session.
void Device::flushStaged(Peer& peer, Clock::time_point now) {
  Keypair* keypair = peer.keypairs.current().get();
  // Returning here leaves the queue untouched for a later attempt.
  if (!keypair || !peer.endpoint || !socket_) return;
  std::array<platform::UdpMessage, platform::UdpSocket::kMaxBatch> messages;
  std::size_t count = 0;
  for (std::size_t i = 0; i < peer.staged.size(); ++i) {
    const std::size_t size = seal(*keypair, peer.staged.buffer(i), peer.staged.length(i));
    // A packet that cannot be sealed is skipped here and dropped by the clear() below.
    if (size == 0) continue;
    messages[count++] = {asStdBytes(peer.staged.buffer(i).first(size)), 0, *peer.endpoint};
    peer.txBytes.fetch_add(size, std::memory_order_relaxed);
    if (count == messages.size()) {
      (void)socket_->send(std::span(messages.data(), count));
      count = 0;
    }
  }
  if (count) (void)socket_->send(std::span(messages.data(), count));
  // Must follow the last send, because the messages point into the slots that this wipes.
  peer.staged.clear();
  timersAnyAuthenticatedPacketTraversal(peer, now);
  timersAnyAuthenticatedPacketSent(peer);
  timersDataSent(peer, now);
}

// A keepalive is an empty transport message; waiting packets do the same job.
void Device::sendKeepalive(Peer& peer) {
  const auto now = Clock::now();
  // Takes the peer's lock itself, so a caller must not already hold it.
  std::lock_guard lock(peer.mutex);
  Keypair* keypair = peer.keypairs.current().get();
  if (!keypair || !peer.endpoint || !socket_ ||
      !sessionUsable(*keypair, keypair->sendCounter.load(std::memory_order_relaxed), now)) {
    wantHandshake(peer);
    return;
  }
  if (!peer.staged.empty()) {
    flushStaged(peer, now);
    return;
  }
  // Header and tag fill this exactly: a length of 0 pads to 0.
  std::array<std::uint8_t, kTransportMinSize> message{};
  const std::size_t size = seal(*keypair, message, 0);
  if (size == 0) return;
  sendDatagram(std::span(message).first(size), *peer.endpoint);
  peer.txBytes.fetch_add(size, std::memory_order_relaxed);
  timersAnyAuthenticatedPacketTraversal(peer, now);
  timersAnyAuthenticatedPacketSent(peer);
}

// Runs where handshake state may be touched. The peer's lock is held only to read the endpoint and
// later to record the send, not during the key exchange. A retry keeps the attempt count; a fresh
// request restarts it.
void Device::sendInitiation(Peer& peer, bool retry) {
  const auto now = Clock::now();
  std::optional<base::Ipv4Endpoint> endpoint;
  {
    std::lock_guard lock(peer.mutex);
    if (!retry) peer.timers.handshakeAttempts = 0;
    endpoint = peer.endpoint;
  }
  if (!endpoint || !identity_.privateKey) return;
  // Limits initiations to one per kRekeyTimeout, however often they are requested.
  if (peer.lastInitiationSent && now - *peer.lastInitiationSent < kRekeyTimeout) return;

  // The new initiation overwrites `ours`, so the old index is retired with it.
  if (peer.handshakeIndex) indices_.remove(std::exchange(peer.handshakeIndex, 0));
  // Reserved first because the message carries the index; a failure below has to give it back.
  const std::uint32_t index = indices_.reserve(peer);
  auto message = createInitiation(identity_, peer.handshake, index);
  if (!message) {
    indices_.remove(index);
    return;
  }
  peer.handshakeIndex = index;
  // The MACs cover the finished message, so they are added last.
  peer.cookies.addMacs({reinterpret_cast<std::uint8_t*>(&*message), sizeof(*message)},
                       mac1Offset<MessageInitiation>(), mac2Offset<MessageInitiation>(), now);
  peer.lastInitiationSent = now;
  log("sending handshake initiation");
  sendDatagram(asBytes(*message), *endpoint);
  std::lock_guard lock(peer.mutex);
  peer.txBytes.fetch_add(sizeof(*message), std::memory_order_relaxed);
  timersAnyAuthenticatedPacketTraversal(peer, now);
  timersAnyAuthenticatedPacketSent(peer);
  timersHandshakeInitiated(peer, now);
}

// Our own initiation, if one is in flight, keeps its index: its response may
// still come, and completes it.
void Device::sendResponse(Peer& peer, Clock::time_point now) {
  const std::uint32_t index = indices_.reserve(peer);
  auto message = createResponse(peer.handshake, index);
  // Deriving the session also clears `theirs`, so one initiation yields at most one session.
  std::shared_ptr<Keypair> keypair = message ? deriveKeypair(peer.handshake.theirs, now) : nullptr;
  if (!keypair) {
    indices_.remove(index);
    return;
  }
  peer.cookies.addMacs({reinterpret_cast<std::uint8_t*>(&*message), sizeof(*message)},
                       mac1Offset<MessageResponse>(), mac2Offset<MessageResponse>(), now);
  std::lock_guard lock(peer.mutex);
  // Installed before the response leaves, since the peer may use the session as soon as it
  // arrives.
  peer.keypairs.install(std::move(keypair));
  if (!peer.endpoint) return;
  log("sending handshake response");
  sendDatagram(asBytes(*message), *peer.endpoint);
  peer.txBytes.fetch_add(sizeof(*message), std::memory_order_relaxed);
  timersSessionDerived(peer, now);
  timersAnyAuthenticatedPacketTraversal(peer, now);
  timersAnyAuthenticatedPacketSent(peer);
}

void Device::sendDatagram(std::span<const std::uint8_t> datagram, const base::Ipv4Endpoint& target) {
  if (!socket_) return;
  // UdpMessage also serves receiving, so its span is mutable; hence the cast.
  platform::UdpMessage message{{reinterpret_cast<std::byte*>(const_cast<std::uint8_t*>(datagram.data())), datagram.size()},
                               0, target};
  if (auto sent = socket_->send(std::span(&message, 1)); !sent) log("udp send failed: " + sent.error().message());
}

void Device::wantHandshake(Peer& peer) {
  // Set before the shared flag, so the woken thread finds the peer marked. Only the call that
  // turns handshakeRequested_ true wakes it; later ones join that request.
  peer.handshakeWanted.store(true, std::memory_order_relaxed);
  if (!handshakeRequested_.exchange(true)) wakeHandshakeThread();
}

}  // namespace halvirvpn::wireguard
