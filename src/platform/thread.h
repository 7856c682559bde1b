// Threads with a chosen stack size, for subsystems that run many small,
// blocking tasks at once and cannot afford the default stack per thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"

namespace halvirvpn::platform {

// One joinable OS thread. Its owner joins it; the destructor joins a thread
// that was not joined yet, so no thread outlives its handle.
class Thread {
 public:
  // Starts `body` on a new thread whose stack holds `stackBytes` (raised to
  // the system's minimum when smaller).
  static base::Result<Thread> start(std::size_t stackBytes, std::function<void()> body);

  Thread() = default;
  Thread(Thread&&) noexcept = default;
  // Joins the thread this one held.
  Thread& operator=(Thread&&) noexcept = default;
  ~Thread() = default;

  bool joinable() const { return handle_ != nullptr; }
  void join() { handle_.reset(); }

  struct Handle;
  // Joins the thread, then lets its handle go; one per platform.
  struct Joiner {
    void operator()(Handle* handle) const;
  };

 private:
  explicit Thread(std::unique_ptr<Handle, Joiner> handle) : handle_(std::move(handle)) {}
  std::unique_ptr<Handle, Joiner> handle_;
};

}  // namespace halvirvpn::platform
