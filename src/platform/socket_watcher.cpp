/*
 * Runs one thread that waits in the poller for armed sockets, then hands their tokens to the
 * table, which calls the ready functions. The table and its stopping flag are shared with callers
 * under the table's lock; the wait itself starts without it. create() only prepares the poller, so
 * no function runs until start().
 */
#include "platform/socket_watcher.h"

#include <vector>

#include "platform/thread.h"
#include "platform/watch_poller.h"
#include "platform/watch_table.h"

namespace halvirvpn::platform {
namespace {

constexpr std::size_t kThreadStackBytes = 64 * 1024;

}  // namespace

struct SocketWatcher::State {
  std::unique_ptr<WatchPoller> poller;
  WatchTable table;
  Thread thread;

  void run() {
    std::vector<Token> ready;
    for (;;) {
      ready.clear();
      if (!poller->wait(table, ready)) return;
      std::unique_lock lock(table.mu);
      // dispatch() unlocks while a function runs, so stopping is read again before each token; a
      // token removed meanwhile is skipped there.
      for (std::size_t i = 0; i < ready.size() && !table.stopping; ++i) table.dispatch(lock, ready[i]);
      if (table.stopping) return;
    }
  }
};

SocketWatcher::SocketWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

SocketWatcher::~SocketWatcher() { stop(); }

base::Result<std::unique_ptr<SocketWatcher>> SocketWatcher::create() {
  auto poller = WatchPoller::open();
  if (!poller) return poller.error();
  auto state = std::make_unique<State>();
  state->poller = std::move(*poller);
  return std::unique_ptr<SocketWatcher>(new SocketWatcher(std::move(state)));
}

base::Status SocketWatcher::start() {
  auto thread = Thread::start(kThreadStackBytes, [state = state_.get()] {
    {
      // Recorded before the loop starts: a function that removes its own registration is
      // recognised by this id and does not wait for itself.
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
    // Set before the wake-up; the other way round, the thread could wake, see false and wait
    // again.
    state_->table.stopping = true;
  }
  state_->poller->wakeUp();
  state_->thread.join();
}

base::Result<SocketWatcher::Token> SocketWatcher::add(NativeSocket socket, std::function<void()> ready) {
  std::lock_guard lock(state_->table.mu);
  const Token token = state_->table.add(socket, std::move(ready));
  // The table comes first because it issues the token; a refusal by the poller takes the entry out
  // again.
  if (auto added = state_->poller->add(socket, token); !added) {
    state_->table.entries.erase(token);
    return added.error();
  }
  return token;
}

void SocketWatcher::arm(Token token, unsigned interest) {
  {
    std::lock_guard lock(state_->table.mu);
    WatchTable::Entry* entry = state_->table.find(token);
    if (entry == nullptr) return;
    // Interests add up: kReadable (1), then kWritable (2), gives 3 until dispatch() resets it to
    // 0.
    entry->interest |= interest;
    if (!state_->poller->arm(token, *entry)) return;
  }
  state_->poller->wakeUp();
}

void SocketWatcher::remove(Token token) {
  std::unique_lock lock(state_->table.mu);
  WatchTable::Entry* entry = state_->table.find(token);
  if (entry == nullptr) return;
  state_->poller->remove(entry->socket);
  state_->table.remove(lock, token);
}

}  // namespace halvirvpn::platform
