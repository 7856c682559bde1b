// Waiting until another thread of this test sleeps in the kernel, so that a
// test wakes a call that is really blocked rather than one that has not
// started yet. Linux only: it reads the thread's state from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace halvirvpn::testing {

inline pid_t currentThreadId() { return ::gettid(); }

inline void waitUntilBlocked(pid_t tid) {
  for (;;) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state = line.find(") ");
    if (state != std::string::npos && line[state + 2] == 'S') return;
    std::this_thread::yield();
  }
}

// A call run on a thread of its own, to be woken from the test's thread.
template <typename T>
class BlockingCall {
 public:
  template <typename Call>
  explicit BlockingCall(Call call)
      : result_(std::async(std::launch::async, [this, call = std::move(call)]() mutable {
          tid_ = currentThreadId();
          return call();
        })) {}

  // Returns once the call sleeps in the kernel.
  void waitUntilBlocked() {
    while (tid_ == 0) std::this_thread::yield();
    testing::waitUntilBlocked(tid_);
  }
  T get() { return result_.get(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::future<T> result_;
};

}  // namespace halvirvpn::testing
