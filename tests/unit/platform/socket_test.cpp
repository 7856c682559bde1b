#include "platform/socket.h"

#include <array>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ipv4_sockaddr.h"
#include "support/test_socket.h"

namespace halvirvpn::platform {
namespace {

int connectTo(NativeSocket s, std::uint16_t port) {
  const sockaddr_in address = toSockaddr({base::Ipv4Address(127, 0, 0, 1), port});
  return ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

TEST(LoopbackRendezvous, AcceptsOnlyItsOwnSocket) {
  auto rendezvous = LoopbackRendezvous::open();
  ASSERT_TRUE(rendezvous.ok());

  // A stranger connects first and is turned away.
  StreamSocket stranger(testing::connectTcp(rendezvous->port()));
  ASSERT_TRUE(stranger);
  auto own = rendezvous->openConnectingSocket();
  ASSERT_TRUE(own.ok());
  StreamSocket client(*own);
  ASSERT_EQ(connectTo(client.native(), rendezvous->port()), 0);

  auto accepted = rendezvous->accept();
  ASSERT_TRUE(accepted.ok());
  ASSERT_TRUE(client.writeAll(std::as_bytes(std::span("ping", 4))).ok());
  std::array<std::byte, 8> buffer;
  auto n = accepted->read(buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  std::array<std::byte, 1> probe;
  auto closed = stranger.read(probe);  // closed by the rendezvous
  EXPECT_TRUE(!closed.ok() || *closed == 0u);

  // Shutdown wakes a waiting accept.
  std::thread waker([&] { rendezvous->shutdown(); });
  EXPECT_FALSE(rendezvous->accept().ok());
  waker.join();
}

TEST(StreamSocket, ShutdownEndsBothDirections) {
  auto rendezvous = LoopbackRendezvous::open();
  ASSERT_TRUE(rendezvous.ok());
  auto own = rendezvous->openConnectingSocket();
  ASSERT_TRUE(own.ok());
  StreamSocket client(*own);
  std::thread connector([&] { EXPECT_EQ(connectTo(client.native(), rendezvous->port()), 0); });
  auto accepted = rendezvous->accept();
  connector.join();
  ASSERT_TRUE(accepted.ok());

  // A read blocked on one side returns, and the peer reads the end of the stream.
  std::array<std::byte, 8> buffer;
  std::thread reader([&] {
    auto n = accepted->read(buffer);
    EXPECT_TRUE(!n.ok() || *n == 0u);
  });
  // Time for the reader to block first; the read must end either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  accepted->shutdown();
  reader.join();
  EXPECT_EQ(*client.read(buffer), 0u);
}

}  // namespace
}  // namespace halvirvpn::platform
