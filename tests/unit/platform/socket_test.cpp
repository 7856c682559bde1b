#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace halvirvpn::platform {
namespace {

int connectTo(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

TEST(LoopbackRendezvous, AcceptsOnlyItsOwnSocket) {
  auto rendezvous = LoopbackRendezvous::open();
  ASSERT_TRUE(rendezvous.ok());

  // A stranger connects first and is turned away.
  StreamSocket stranger(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_EQ(connectTo(stranger.native(), rendezvous->port()), 0);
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
  EXPECT_EQ(*stranger.read(probe), 0u);  // closed by the rendezvous

  // Shutdown wakes a waiting accept.
  std::thread waker([&] { rendezvous->shutdown(); });
  EXPECT_FALSE(rendezvous->accept().ok());
  waker.join();
}

}  // namespace
}  // namespace halvirvpn::platform
