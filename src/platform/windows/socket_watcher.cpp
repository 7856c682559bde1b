#include <winsock2.h>

#include <atomic>
#include <vector>

#include "platform/ipv4_sockaddr.h"
#include "platform/watch_poller.h"
#include "platform/windows/winsock.h"

namespace halvirvpn::platform {
namespace {

using windows::SocketHandle;

// A UDP socket on loopback connected to itself: a byte sent to it ends the
// thread's WSAPoll, which has no other way to be woken.
base::Result<SocketHandle> openWakeSocket() {
  HALVIRVPN_TRY(windows::startWinsock());
  SocketHandle s(windows::openSocket(SOCK_DGRAM, IPPROTO_UDP));
  if (!s) return windows::socketError("socket");
  sockaddr_in address = toSockaddr({base::Ipv4Address(127, 0, 0, 1), 0});
  int length = sizeof address;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return windows::socketError("bind");
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return windows::socketError("getsockname");
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return windows::socketError("connect");
  u_long nonBlocking = 1;
  if (::ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) return windows::socketError("ioctlsocket");
  return s;
}

// WSAPoll keeps no registrations: each wait polls the armed entries afresh,
// so a change reaches it only once it is woken.
struct WsaPollPoller final : WatchPoller {
  explicit WsaPollPoller(SocketHandle wake) : wake(std::move(wake)) {}

  base::Status add(NativeSocket, Token) override { return base::Status::success(); }
  bool arm(Token, const WatchTable::Entry&) override { return !wakePending.exchange(true); }
  void remove(NativeSocket) override {}

  void wakeUp() override {
    const char byte = 0;
    // Not sent: let the next change try again rather than count on it.
    if (::send(wake.get(), &byte, 1, 0) != 1) wakePending = false;
  }

  bool wait(WatchTable& table, std::vector<Token>& ready) override {
    polled.assign(1, WSAPOLLFD{wake.get(), POLLRDNORM, 0});
    tokens.assign(1, 0);
    {
      std::lock_guard lock(table.mu);
      if (table.stopping) return false;
      wakePending = false;
      for (const auto& [token, entry] : table.entries) {
        if (entry.interest == 0) continue;
        const SHORT events = SHORT(((entry.interest & SocketWatcher::kReadable) ? POLLRDNORM : 0) |
                                   ((entry.interest & SocketWatcher::kWritable) ? POLLWRNORM : 0));
        polled.push_back(WSAPOLLFD{SOCKET(entry.socket), events, 0});
        tokens.push_back(token);
      }
    }
    // A failed poll (a socket closed while polled, say) must not end the
    // thread: every armed socket is then run, and its owner, whose calls
    // would block or fail, arms again or goes.
    if (::WSAPoll(polled.data(), ULONG(polled.size()), -1) == SOCKET_ERROR) {
      for (WSAPOLLFD& entry : polled) entry.revents = POLLERR;
    }
    if (polled[0].revents != 0) {
      char drained[64];
      while (::recv(wake.get(), drained, sizeof drained, 0) > 0) {
      }
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents != 0) ready.push_back(tokens[i]);
    }
    return true;
  }

  SocketHandle wake;
  // Set by an arm whose wake byte is on its way, cleared when the thread
  // looks at the table again: a later change needs no byte of its own. Set
  // and cleared under the table's lock; cleared without it only after a send
  // failed, which can cost a spare byte, never a missed wake.
  std::atomic<bool> wakePending = false;
  std::vector<WSAPOLLFD> polled;
  std::vector<Token> tokens;
};

}  // namespace

base::Result<std::unique_ptr<WatchPoller>> WatchPoller::open() {
  auto wake = openWakeSocket();
  if (!wake) return wake.error();
  return std::unique_ptr<WatchPoller>(std::make_unique<WsaPollPoller>(std::move(*wake)));
}

}  // namespace halvirvpn::platform
