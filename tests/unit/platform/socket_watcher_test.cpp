// The socket watcher with real loopback sockets: one-shot readiness, removal
// that waits for a running function, and host connections driven by it.
#include "platform/socket_watcher.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dial.h"
#include "support/eventually.h"
#include "support/test_socket.h"

namespace halvirvpn::platform {
namespace {

namespace sock = halvirvpn::testing;
using namespace std::chrono_literals;
using halvirvpn::testing::eventually;

// A connected pair of the test's own sockets on loopback.
struct SocketPair {
  SocketPair() {
    std::uint16_t port = 0;
    const sock::Socket listener = sock::listenTcp(1, port);
    mine = sock::connectTcp(port);
    theirs = sock::acceptConnection(listener);
    sock::closeSocket(listener);
  }
  ~SocketPair() {
    sock::closeSocket(mine);
    sock::closeSocket(theirs);
  }
  sock::Socket mine, theirs;
};

class SocketWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = SocketWatcher::create();
    ASSERT_TRUE(created.ok()) << created.error().message();
    watcher = std::move(*created);
    ASSERT_TRUE(watcher->start().ok());
  }
  std::unique_ptr<SocketWatcher> watcher;
};

// Armed, the function runs once the socket may be read, and once only until
// it is armed again: a run of another registration shows that the watcher
// has looked again meanwhile.
TEST_F(SocketWatcherTest, ArmedShotRunsOnceUntilArmedAgain) {
  SocketPair a, b;
  std::atomic<int> runsA{0}, runsB{0};
  auto tokenA = watcher->add(a.theirs, [&] { ++runsA; });
  auto tokenB = watcher->add(b.theirs, [&] { ++runsB; });
  ASSERT_TRUE(tokenA.ok() && tokenB.ok());

  watcher->arm(*tokenA, SocketWatcher::kReadable);
  ASSERT_TRUE(sock::sendAll(a.mine, "1", 1));
  ASSERT_TRUE(eventually([&] { return runsA == 1; }));
  ASSERT_TRUE(sock::sendAll(a.mine, "2", 1));
  watcher->arm(*tokenB, SocketWatcher::kReadable);
  ASSERT_TRUE(sock::sendAll(b.mine, "1", 1));
  ASSERT_TRUE(eventually([&] { return runsB == 1; }));
  EXPECT_EQ(runsA, 1) << "ran again without being armed";

  // Armed again while the bytes wait: it runs at once.
  watcher->arm(*tokenA, SocketWatcher::kReadable | SocketWatcher::kWritable);
  EXPECT_TRUE(eventually([&] { return runsA == 2; }));
  watcher->remove(*tokenA);
  watcher->remove(*tokenB);
}

// remove() returns only once a function that is running has returned, so
// its owner may go right after.
TEST_F(SocketWatcherTest, RemoveWaitsForTheRunningFunction) {
  SocketPair pair;
  std::atomic<bool> started{false}, release{false}, finished{false};
  auto token = watcher->add(pair.theirs, [&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  ASSERT_TRUE(token.ok());
  watcher->arm(*token, SocketWatcher::kWritable);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  bool finishedFirst = false;
  std::thread remover([&] {
    watcher->remove(*token);
    finishedFirst = finished;
  });
  std::this_thread::sleep_for(20ms);
  release = true;
  remover.join();
  EXPECT_TRUE(finishedFirst);
}

// A host stream attached to the watcher: a read that would block arms it,
// and the function runs once the peer's bytes are there; a write that would
// block runs it once the peer has read.
TEST_F(SocketWatcherTest, HostStreamTellsItsReadiness) {
  std::uint16_t port = 0;
  const sock::Socket listener = sock::listenTcp(1, port);
  auto dialed = dialTcp(base::Context::background(), {base::Ipv4Address(127, 0, 0, 1), port}, 5s);
  ASSERT_TRUE(dialed.ok()) << dialed.error().message();
  auto& ours = **dialed;
  const sock::Socket theirs = sock::acceptConnection(listener);
  sock::closeSocket(listener);
  ASSERT_TRUE(attachToWatcher(ours, *watcher).ok());
  std::atomic<int> runs{0};
  ours.onReady([&] { ++runs; });

  std::array<std::byte, 4096> buffer;
  auto nothing = ours.tryRead(buffer);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind(), base::Error::Kind::WouldBlock);
  ASSERT_TRUE(sock::sendAll(theirs, "ping", 4));
  ASSERT_TRUE(eventually([&] { return runs >= 1; }));
  auto n = ours.tryRead(buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);

  std::size_t sent = 0;
  for (;;) {
    auto written = ours.tryWrite(buffer);
    if (!written) {
      ASSERT_EQ(written.error().kind(), base::Error::Kind::WouldBlock) << written.error().message();
      break;
    }
    sent += *written;
  }
  const int before = runs;
  std::vector<std::byte> drained(sent);
  ASSERT_EQ(sock::receiveExactly(theirs, drained.data(), sent), long(sent));
  EXPECT_TRUE(eventually([&] { return runs > before; }));
  EXPECT_TRUE(ours.tryWrite(buffer).ok());

  ours.onReady(nullptr);
  sock::closeSocket(theirs);
}

}  // namespace
}  // namespace halvirvpn::platform
