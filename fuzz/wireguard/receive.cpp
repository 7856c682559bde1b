// Arbitrary datagrams on the receive path: the message parsers and handshake
// consumers directly, and a live engine on loopback that gets every input
// as a UDP datagram.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/codec.h"
#include "idle_device.h"
#include "platform/udp.h"
#include "wireguard/cookie.h"
#include "wireguard/noise.h"
#include "wireguard/wireguard.h"

namespace {

using namespace halvirvpn;
using namespace halvirvpn::wireguard;

std::string hex(Bytes bytes) { return base::hexEncode({reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}); }

// State built once and shared by all inputs: one local identity, one known peer, a session with
// fresh random keys, and a running engine with a socket that sends to it. Member order matters,
// because the generator is initialized from the identity's public key and members are constructed
// in declaration order.
struct World {
  StaticIdentity identity;
  Handshake peerHandshake;
  CookieChecker checker;
  CookieGenerator generator;
  Keypair session;
  std::unique_ptr<engine::WireGuardEngine> engine;
  std::unique_ptr<platform::UdpSocket> sender;
  // The port stays 0 until the constructor learns which one the engine bound.
  base::Ipv4Endpoint target{base::Ipv4Address(127, 0, 0, 1), 0};

  World()
      : identity(makeIdentity()),
        generator(identity.publicKey),
        session(generatePrivateKey(), generatePrivateKey(), true, 1, 2, Clock::now()) {
    // Only this peer's public key is kept. The direct handshake state and the engine's
    // configuration both name it, so the two paths know the same peer.
    StaticIdentity peer = makeIdentity();
    peerHandshake.remoteStatic = peer.publicKey;
    peerHandshake.setIdentity(identity);
    checker.setLocalPublicKey(identity.publicKey);
    engine = std::move(*createEngine(std::make_shared<fuzz::IdleDevice>()));
    (void)engine->set("private_key=" + hex(*identity.privateKey) + "\nlisten_port=0\npublic_key=" +
                      hex(peer.publicKey) + "\nendpoint=127.0.0.1:9\nallowed_ip=10.0.0.0/8\n");
    (void)engine->up();
    // With listen_port=0 the system picks a free port, so the number has to be read back from the
    // engine's own text, and only after up().
    auto text = *engine->get();
    // 12 is the length of "listen_port=", so for "listen_port=40001" followed by a newline the
    // substring is the five digits "40001".
    auto at = text.find("listen_port=") + 12;
    target.port = static_cast<std::uint16_t>(std::stoi(text.substr(at, text.find('\n', at) - at)));
    sender = std::move(*platform::UdpSocket::bind(0));
  }

  static StaticIdentity makeIdentity() {
    StaticIdentity out;
    out.privateKey = generatePrivateKey();
    out.publicKey = *publicKeyOf(*out.privateKey);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so handshake, cookie and replay state carries over from one input to the next within a
  // process.
  static World world;
  const std::span<const std::uint8_t> datagram(data, size);
  const auto now = Clock::now();
  if (auto type = messageTypeOf(datagram)) {
    switch (*type) {
      case MessageType::Initiation:
        // Demanding the exact size keeps the fixed MAC offsets and the message read inside the
        // datagram.
        if (size == sizeof(MessageInitiation)) {
          (void)world.checker.checkMac1(datagram, mac1Offset<MessageInitiation>());
          (void)world.checker.checkMac2(datagram, mac2Offset<MessageInitiation>(), world.target);
          // The lambda needs no capture because world is static. It knows a single peer and
          // answers null for any other key.
          auto lookup = [](const PublicKey& key) { return key == world.peerHandshake.remoteStatic ? &world.peerHandshake : nullptr; };
          (void)consumeInitiation(world.identity, readMessage<MessageInitiation>(datagram), lookup, now);
        }
        break;
      case MessageType::Response:
        if (size == sizeof(MessageResponse)) {
          (void)consumeResponse(world.identity, world.peerHandshake, readMessage<MessageResponse>(datagram));
        }
        break;
      case MessageType::CookieReply:
        if (size == sizeof(MessageCookieReply)) {
          (void)world.generator.consumeReply(readMessage<MessageCookieReply>(datagram), now);
        }
        break;
      case MessageType::Transport:
        // This bound also keeps the unsigned subtraction below from wrapping; at exactly the
        // minimum size, length is 0.
        if (size >= kTransportMinSize) {
          auto header = readMessage<MessageTransportHeader>(datagram);
          // Opening takes a writable pointer, while the input is const and is still needed
          // unchanged for the send below.
          std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
          const std::size_t length = size - kTransportMinSize;
          // The counter reaches the replay window only after the packet opens, so a forged counter
          // cannot move it.
          if (world.session.openers.run(0, header.counter, copy.data() + kTransportHeaderSize, length)) {
            (void)world.session.replay.accept(header.counter);
          }
        }
        break;
    }
  }
  // Each input goes to the live engine too, including those with no known type or a wrong size.
  // The message only views this buffer, which therefore has to outlive the send.
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data), reinterpret_cast<const std::byte*>(data) + size);
  platform::UdpMessage message{bytes, 0, world.target};
  (void)world.sender->send(std::span(&message, 1));
  return 0;
}
