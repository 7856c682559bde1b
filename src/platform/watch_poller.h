// The operating system's half of a SocketWatcher, one per platform (posix/:
// epoll and an eventfd; windows/: WSAPoll and a loopback socket): the calls
// that follow the registrations, wait until armed ones are ready and wake
// the waiting thread. The registrations and the thread's loop are the same
// on both (watch_table.h, socket_watcher.cpp).
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/socket.h"
#include "platform/socket_watcher.h"
#include "platform/watch_table.h"

namespace halvirvpn::platform {

class WatchPoller {
 public:
  using Token = SocketWatcher::Token;

  static base::Result<std::unique_ptr<WatchPoller>> open();
  virtual ~WatchPoller() = default;

  // The three below run under the table's lock. A new registration, armed
  // for nothing yet.
  virtual base::Status add(NativeSocket socket, Token token) = 0;
  // The entry's interest grew; true when the caller is to wake the waiting
  // thread (after unlocking), which otherwise would not see it.
  virtual bool arm(Token token, const WatchTable::Entry& entry) = 0;
  // The entry is about to go.
  virtual void remove(NativeSocket socket) = 0;

  // From any thread: ends the wait in progress, or else the next one.
  virtual void wakeUp() = 0;
  // On the watcher's thread: waits until armed registrations are ready and
  // appends their tokens to `ready`; false when the thread is to end.
  virtual bool wait(WatchTable& table, std::vector<Token>& ready) = 0;
};

}  // namespace halvirvpn::platform
