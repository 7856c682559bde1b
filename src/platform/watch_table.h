// The registrations a SocketWatcher keeps, alike on both platforms: each
// socket's function and armed interest, and the run of one function at a
// time outside the lock, which remove() waits for.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/socket_watcher.h"

namespace halvirvpn::platform {

class WatchTable {
 public:
  using Token = SocketWatcher::Token;
  struct Entry {
    NativeSocket socket;
    std::function<void()> ready;
    unsigned interest = 0;  // what the armed shot waits for; 0: not armed
  };

  // Everything below runs under it.
  std::mutex mu;
  std::unordered_map<Token, Entry> entries;
  bool stopping = false;

  Token add(NativeSocket socket, std::function<void()> ready) {
    const Token token = nextToken_++;
    entries.emplace(token, Entry{socket, std::move(ready)});
    return token;
  }

  Entry* find(Token token) {
    const auto it = entries.find(token);
    return it == entries.end() ? nullptr : &it->second;
  }

  // On the watcher's thread: the shot is spent, and the function runs
  // outside the lock.
  void dispatch(std::unique_lock<std::mutex>& lock, Token token) {
    Entry* entry = find(token);
    if (entry == nullptr || entry->interest == 0) return;
    entry->interest = 0;
    const std::function<void()> ready = entry->ready;
    running_ = token;
    lock.unlock();
    ready();
    lock.lock();
    running_ = 0;
    ranOut_.notify_all();
  }

  // A function may remove its own registration; anyone else waits for it.
  void remove(std::unique_lock<std::mutex>& lock, Token token) {
    entries.erase(token);
    if (std::this_thread::get_id() != watcherThread_) ranOut_.wait(lock, [&] { return running_ != token; });
  }

  void setWatcherThread(std::thread::id id) { watcherThread_ = id; }

 private:
  Token nextToken_ = 1;
  std::thread::id watcherThread_;
  Token running_ = 0;
  std::condition_variable ranOut_;
};

}  // namespace halvirvpn::platform
