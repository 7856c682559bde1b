// The socket-to-device direction: transport messages are decrypted in place
// and written to the device in batches; handshake messages that pass MAC1 go
// to the handshake thread. A batch goes in three steps: its sessions are
// looked up in order, its messages opened (by the crypto workers too when it
// is large), and then, in order again, checked against the replay window,
// credited to their peers and written to the device.
#include <cstring>
#include <memory>

#include "wireguard/device.h"
#include "wireguard/ip_header.h"

namespace halvirvpn::wireguard {
namespace {

// Room for the largest datagram we accept, whatever our own MTU: a peer with
// a larger MTU (up to jumbo frames) may send larger packets. Larger ones are
// dropped.
constexpr std::size_t kMaxDatagramSize = 16 * 1024;

// The length of the IP packet a decrypted payload holds, without padding;
// empty unless the payload is one whole IPv4 or IPv6 packet.
std::optional<std::size_t> innerLength(const std::optional<IpHeader>& header, std::size_t payloadSize) {
  if (!header) return std::nullopt;
  const std::size_t length = header->totalLength();
  if (length < header->headerSize() || length > payloadSize) return std::nullopt;
  return length;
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
  // One block, left uninitialised: a block this large is mapped on its own,
  // and its pages take memory only once datagrams are written to them, so an
  // idle engine holds none of its 1 MiB and a busy one mostly the first page
  // of each slot.
  auto buffers = std::make_unique_for_overwrite<std::byte[]>(batch * kMaxDatagramSize);
  std::vector<platform::UdpMessage> messages(batch);
  std::vector<std::span<std::byte>> writes;
  writes.reserve(batch);
  // A transport message of the batch, opened by opening[i].
  struct Arrival {
    const platform::UdpMessage* message;
    Peer* peer;
    Keypair* keypair;
  };
  std::vector<Arrival> arrivals;
  std::vector<AeadItem> opening;
  arrivals.reserve(batch);
  opening.reserve(batch);
  std::vector<std::shared_ptr<Keypair>> sessions;  // the batch's, kept while it is opened

  while (!closing_) {
    auto socket = currentSocket();
    if (!socket) break;
    for (std::size_t i = 0; i < batch; ++i) messages[i].data = {&buffers[i * kMaxDatagramSize], kMaxDatagramSize};
    auto count = socket->receive(messages);
    if (!count) {
      log("udp receive failed: " + count.error().message());
      break;
    }
    writes.clear();
    arrivals.clear();
    opening.clear();
    sessions.clear();
    {
      std::shared_lock lock(config_);
      const auto now = Clock::now();
      // Consecutive messages usually belong to one session: look it up once.
      std::uint32_t cachedIndex = 0;
      std::optional<IndexTable::Entry> cached;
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
          cached = indices_.lookup(header.receiver);
          cachedIndex = header.receiver;
        }
        if (!cached || !cached->keypair) continue;
        Keypair& keypair = *cached->keypair;
        if (!sessionUsable(keypair, header.counter, now)) continue;
        if (sessions.empty() || sessions.back() != cached->keypair) sessions.push_back(cached->keypair);
        arrivals.push_back({&message, cached->peer, &keypair});
        opening.push_back({&keypair.openers, header.counter, datagram.data() + kTransportHeaderSize,
                           datagram.size() - kTransportMinSize});
      }

      crypto_.process(opening);

      PeerRunLock peerLock;
      for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const AeadItem& opened = opening[i];
        if (!opened.done) continue;
        const platform::UdpMessage& message = *arrivals[i].message;
        Keypair& keypair = *arrivals[i].keypair;
        Peer& peer = *arrivals[i].peer;
        if (!keypair.replay.accept(opened.counter)) continue;

        {
          peerLock.hold(peer);
          // The first message on a session we answered confirms it.
          const bool confirmed = peer.keypairs.confirm(keypair);
          if (confirmed) timersHandshakeComplete(peer);
          peer.endpoint = message.peer;  // roaming: answer where the peer is now
          peer.rxBytes.fetch_add(message.size, std::memory_order_relaxed);
          timersAnyAuthenticatedPacketReceived(peer);
          timersAnyAuthenticatedPacketTraversal(peer, now);
          if (opened.length > 0) timersDataReceived(peer, now);
          if (peer.keypairs.isCurrent(keypair) && keypair.initiator && now - keypair.created >= kRekeyOnReceiveAge) {
            wantHandshake(peer);
          }
          if (confirmed && !peer.staged.empty()) flushStaged(peer, now);
        }
        if (opened.length == 0) continue;  // keepalive

        const auto ip = IpHeader::of({opened.data, opened.length});
        const auto length = innerLength(ip, opened.length);
        // A peer may only send from addresses it is allowed to use.
        if (!length || allowedIps_.lookup(ip->source()) != &peer) continue;
        writes.push_back(message.data.subspan(0, kTransportHeaderSize + *length));
      }
    }
    if (!writes.empty()) {
      if (auto written = tun_->write(writes, kTransportHeaderSize); !written && !closing_) {
        log("device write failed: " + written.error().message());
      }
    }
  }
}

}  // namespace halvirvpn::wireguard
