#include "platform/socket_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <array>

#include "platform/posix/fd.h"
#include "platform/posix/system_error.h"
#include "platform/thread.h"
#include "platform/watch_table.h"

namespace halvirvpn::platform {
namespace {

constexpr std::size_t kThreadStackBytes = 64 * 1024;
constexpr int kEventsPerWait = 64;
// The eventfd's registration; tokens count up from 1.
constexpr SocketWatcher::Token kWakeToken = 0;

}  // namespace

struct SocketWatcher::State {
  posix::FileDescriptor epoll, wake;
  WatchTable table;
  Thread thread;

  void run() {
    std::array<epoll_event, kEventsPerWait> events;
    for (;;) {
      const int n = ::epoll_wait(epoll.get(), events.data(), kEventsPerWait, -1);
      if (n < 0 && errno != EINTR) return;
      std::unique_lock lock(table.mu);
      for (int i = 0; i < n && !table.stopping; ++i) table.dispatch(lock, events[std::size_t(i)].data.u64);
      if (table.stopping) return;
    }
  }

  // Arms the one-shot registration; a failure or hang-up always counts.
  int control(int op, int fd, Token token, unsigned interest) {
    epoll_event event{};
    event.events = EPOLLONESHOT | ((interest & kReadable) ? EPOLLIN : 0u) | ((interest & kWritable) ? EPOLLOUT : 0u);
    event.data.u64 = token;
    return ::epoll_ctl(epoll.get(), op, fd, &event);
  }
};

SocketWatcher::SocketWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

SocketWatcher::~SocketWatcher() { stop(); }

base::Result<std::unique_ptr<SocketWatcher>> SocketWatcher::create() {
  auto state = std::make_unique<State>();
  state->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!state->epoll) return posix::systemError("epoll_create1");
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return posix::systemError("eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (::epoll_ctl(state->epoll.get(), EPOLL_CTL_ADD, state->wake.get(), &event) != 0)
    return posix::systemError("epoll_ctl");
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
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  state_->thread.join();
}

base::Result<SocketWatcher::Token> SocketWatcher::add(NativeSocket socket, std::function<void()> ready) {
  std::lock_guard lock(state_->table.mu);
  const Token token = state_->table.add(socket, std::move(ready));
  if (state_->control(EPOLL_CTL_ADD, socket, token, 0) != 0) {
    state_->table.entries.erase(token);
    return posix::systemError("epoll_ctl");
  }
  return token;
}

void SocketWatcher::arm(Token token, unsigned interest) {
  std::lock_guard lock(state_->table.mu);
  WatchTable::Entry* entry = state_->table.find(token);
  if (entry == nullptr) return;
  entry->interest |= interest;
  state_->control(EPOLL_CTL_MOD, entry->socket, token, entry->interest);
}

void SocketWatcher::remove(Token token) {
  std::unique_lock lock(state_->table.mu);
  WatchTable::Entry* entry = state_->table.find(token);
  if (entry == nullptr) return;
  ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, entry->socket, nullptr);
  state_->table.remove(lock, token);
}

}  // namespace halvirvpn::platform
