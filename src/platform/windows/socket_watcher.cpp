#include "platform/socket_watcher.h"

#include <winsock2.h>

#include <utility>
#include <vector>

#include "platform/ipv4_sockaddr.h"
#include "platform/thread.h"
#include "platform/watch_table.h"
#include "platform/windows/winsock.h"

namespace halvirvpn::platform {
namespace {

constexpr std::size_t kThreadStackBytes = 64 * 1024;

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

}  // namespace

struct SocketWatcher::State {
  SocketHandle wake;
  WatchTable table;
  Thread thread;
  // Under table.mu: a wake byte is on its way and the thread has not yet
  // looked at the table again, so a later change needs no byte of its own.
  bool wakePending = false;

  // Called with table.mu held; true when the caller must send the byte.
  bool needsWake() { return !std::exchange(wakePending, true); }
  bool wakeUp() {
    const char byte = 0;
    return ::send(wake.get(), &byte, 1, 0) == 1;
  }

  void run() {
    std::vector<WSAPOLLFD> polled;
    std::vector<Token> tokens;
    for (;;) {
      polled.assign(1, WSAPOLLFD{wake.get(), POLLRDNORM, 0});
      tokens.assign(1, 0);
      {
        std::lock_guard lock(table.mu);
        if (table.stopping) return;
        wakePending = false;
        for (const auto& [token, entry] : table.entries) {
          if (entry.interest == 0) continue;
          const SHORT events = SHORT(((entry.interest & kReadable) ? POLLRDNORM : 0) |
                                     ((entry.interest & kWritable) ? POLLWRNORM : 0));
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
      std::unique_lock lock(table.mu);
      for (std::size_t i = 1; i < polled.size() && !table.stopping; ++i) {
        if (polled[i].revents != 0) table.dispatch(lock, tokens[i]);
      }
      if (table.stopping) return;
    }
  }
};

SocketWatcher::SocketWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

SocketWatcher::~SocketWatcher() { stop(); }

base::Result<std::unique_ptr<SocketWatcher>> SocketWatcher::create() {
  auto state = std::make_unique<State>();
  auto wake = openWakeSocket();
  if (!wake) return wake.error();
  state->wake = std::move(*wake);
  return std::unique_ptr<SocketWatcher>(new SocketWatcher(std::move(state)));
}

base::Status SocketWatcher::start() {
  auto thread = Thread::start(kThreadStackBytes, [state = state_.get()] {
    {
      std::lock_guard lock(state->table.mu);
      state->table.setWatcherThread(std::this_thread::get_id());
    }
    state->run();
  });
  if (!thread) return thread.error();
  state_->thread = std::move(*thread);
  return base::Status::success();
}

void SocketWatcher::stop() {
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->table.mu);
    state_->table.stopping = true;
  }
  state_->wakeUp();
  state_->thread.join();
}

base::Result<SocketWatcher::Token> SocketWatcher::add(NativeSocket socket, std::function<void()> ready) {
  std::lock_guard lock(state_->table.mu);
  return state_->table.add(socket, std::move(ready));
}

void SocketWatcher::arm(Token token, unsigned interest) {
  {
    std::lock_guard lock(state_->table.mu);
    WatchTable::Entry* entry = state_->table.find(token);
    if (entry == nullptr) return;
    entry->interest |= interest;
    if (!state_->needsWake()) return;
  }
  if (!state_->wakeUp()) {
    // Not sent: let the next change try again rather than count on it.
    std::lock_guard lock(state_->table.mu);
    state_->wakePending = false;
  }
}

void SocketWatcher::remove(Token token) {
  std::unique_lock lock(state_->table.mu);
  if (state_->table.find(token) != nullptr) state_->table.remove(lock, token);
}

}  // namespace halvirvpn::platform
