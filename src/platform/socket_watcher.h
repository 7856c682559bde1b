// Readiness of many host sockets on one thread, so that a relay waits for
// all of its sockets without a thread per socket (Linux: epoll and an
// eventfd to wake it; Windows: WSAPoll and a loopback socket to wake it; the
// rest is common, watch_poller.h).
//
// Thread. One, started by start() and joined by stop() (or the destructor),
// owned by whoever created the watcher. It runs the sockets' ready functions,
// one at a time and outside the watcher's lock (they may arm or remove their
// own registration); they should be short and never block.
//
// A registration is armed one shot at a time: arm() asks for the next time
// the socket may be readable and/or writable (or has failed), the function
// runs once, and nothing more comes until the socket is armed again. A user
// retries every call that could not go on after each run, and arms again
// for those that still would block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "platform/socket.h"

namespace halvirvpn::platform {

class SocketWatcher {
 public:
  enum Interest : unsigned { kReadable = 1, kWritable = 2 };
  using Token = std::uint64_t;

  static base::Result<std::unique_ptr<SocketWatcher>> create();
  ~SocketWatcher();  // stops
  SocketWatcher(const SocketWatcher&) = delete;
  SocketWatcher& operator=(const SocketWatcher&) = delete;

  base::Status start();
  // Joins the thread; registrations stay, but no function runs any more.
  void stop();

  // Watches `socket` (nothing armed yet); `ready` runs on the watcher's thread.
  base::Result<Token> add(NativeSocket socket, std::function<void()> ready);
  // Adds `interest` to what the next run waits for.
  void arm(Token token, unsigned interest);
  // Once it returns, the registration's function no longer runs.
  void remove(Token token);

  struct State;

 private:
  explicit SocketWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A host connection whose readiness comes from a watcher: once attached, the
// function given to its onReady runs on the watcher's thread, and it is used
// through its non-blocking forms only.
class WatchedConnection {
 public:
  virtual ~WatchedConnection() = default;
  virtual base::Status watchWith(SocketWatcher& watcher) = 0;
  // Back to blocking use: no watcher, no ready function.
  virtual base::Status stopWatching() = 0;
};

// Attaches a host connection to `watcher`; any other connection tells its
// readiness itself and is left as it is.
template <typename Connection>
base::Status attachToWatcher(Connection& connection, SocketWatcher& watcher) {
  if (auto* watched = dynamic_cast<WatchedConnection*>(&connection)) return watched->watchWith(watcher);
  return base::Status::success();
}

// Undoes attachToWatcher, so that the connection's blocking calls work again.
template <typename Connection>
base::Status detachFromWatcher(Connection& connection) {
  if (auto* watched = dynamic_cast<WatchedConnection*>(&connection)) return watched->stopWatching();
  return base::Status::success();
}

}  // namespace halvirvpn::platform
