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

  Thread();
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();

  bool joinable() const;
  void join();

  struct Handle;

 private:
  explicit Thread(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace halvirvpn::platform
