/*
 * Runs a function on a new pthread with a chosen stack size, passing it over on the heap so that
 * the new thread owns and destroys it, and joins that thread when the handle is destroyed.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <climits>

#include "platform/posix/system_error.h"

namespace halvirvpn::platform {

struct Thread::Handle {
  pthread_t thread;
};

namespace {

void* runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

base::Result<Thread> Thread::start(std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return posix::systemError("thread attributes", err);
  // pthread_attr_setstacksize refuses anything below PTHREAD_STACK_MIN, so smaller requests are
  // raised to it.
  const std::size_t size = std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN);
  int err = ::pthread_attr_setstacksize(&attr, size);
  auto arg = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread{};
  if (err == 0) err = ::pthread_create(&thread, &attr, runBody, arg.get());
  ::pthread_attr_destroy(&attr);
  // No thread has taken the body at this point, so `arg` still owns it and frees it on return.
  if (err != 0) return posix::systemError("start thread", err);
  arg.release();  // the thread owns it now
  return Thread(std::unique_ptr<Handle, Joiner>(new Handle{thread}));
}

void Thread::Joiner::operator()(Handle* handle) const {
  ::pthread_join(handle->thread, nullptr);
  delete handle;
}

}  // namespace halvirvpn::platform
