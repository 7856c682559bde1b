// One timer thread per TCP instance. Each connection keeps its own
// deadlines (retransmission, delayed ACK, TIME-WAIT) and asks to be woken at
// the earliest; a wake-up that finds nothing due is harmless.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/context.h"

namespace halvirvpn::netstack::tcp {

class TimerClient {
 public:
  virtual ~TimerClient() = default;
  virtual void onTimer() = 0;
};

class TimerThread {
 public:
  TimerThread();
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  void schedule(std::weak_ptr<TimerClient> client, base::Clock::time_point when);
  // Stops and joins the thread; pending wake-ups are dropped. Idempotent.
  void stop();

 private:
  struct Entry {
    base::Clock::time_point when;
    std::weak_ptr<TimerClient> client;
    bool operator>(const Entry& other) const { return when > other.when; }
  };
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvirvpn::netstack::tcp
