/*
 * Waits for many sockets at once through one epoll instance, with an eventfd registered beside
 * them to interrupt the wait. A socket is added without read or write interest, arm() sets the
 * events its table entry asks for, and wait() collects the tokens of those that fired. Socket
 * registrations are one-shot, so a socket that has fired stays silent until it is armed again.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/posix/fd.h"
#include "platform/posix/system_error.h"
#include "platform/watch_poller.h"

namespace halvirvpn::platform {
namespace {

// Limits one wait, not the number of sockets: with 100 ready, one call returns 64 and the other 36
// stay queued for the next.
constexpr int kEventsPerWait = 64;
// The eventfd's registration; tokens count up from 1.
constexpr SocketWatcher::Token kWakeToken = 0;

class EpollPoller final : public WatchPoller {
 public:
  EpollPoller(posix::FileDescriptor epoll, posix::FileDescriptor wake)
      : epoll_(std::move(epoll)), wake_(std::move(wake)) {}

  base::Status add(NativeSocket socket, Token token) override {
    if (control(EPOLL_CTL_ADD, socket, token, 0) != 0) return posix::systemError("epoll_ctl");
    return base::Status::success();
  }

  // epoll sees the change while it waits.
  bool arm(Token token, const WatchTable::Entry& entry) override {
    control(EPOLL_CTL_MOD, entry.socket, token, entry.interest);
    return false;
  }

  void remove(NativeSocket socket) override { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket, nullptr); }

  void wakeUp() override {
    // Nothing reads this counter back and its registration is not one-shot, so after one wakeUp()
    // every later wait() returns at once as well.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  bool wait(WatchTable&, std::vector<Token>& ready) override {
    std::array<epoll_event, kEventsPerWait> events;
    const int n = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, -1);
    // An interrupted wait counts as success: n is -1, the loop below does not run, and `ready`
    // stays as it was.
    if (n < 0 && errno != EINTR) return false;
    for (int i = 0; i < n; ++i) {
      if (const Token token = events[std::size_t(i)].data.u64; token != kWakeToken) ready.push_back(token);
    }
    return true;
  }

 private:
  // Arms the one-shot registration; a failure or hang-up always counts.
  int control(int op, int fd, Token token, unsigned interest) {
    epoll_event event{};
    // Interest in reading alone gives EPOLLONESHOT | EPOLLIN; interest 0 leaves just the one-shot
    // flag, with which epoll still reports errors and hang-ups.
    event.events = EPOLLONESHOT | ((interest & SocketWatcher::kReadable) ? EPOLLIN : 0u) |
                   ((interest & SocketWatcher::kWritable) ? EPOLLOUT : 0u);
    event.data.u64 = token;
    return ::epoll_ctl(epoll_.get(), op, fd, &event);
  }

  posix::FileDescriptor epoll_, wake_;
};

}  // namespace

base::Result<std::unique_ptr<WatchPoller>> WatchPoller::open() {
  posix::FileDescriptor epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return posix::systemError("epoll_create1");
  posix::FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return posix::systemError("eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) return posix::systemError("epoll_ctl");
  return std::unique_ptr<WatchPoller>(std::make_unique<EpollPoller>(std::move(epoll), std::move(wake)));
}

}  // namespace halvirvpn::platform
