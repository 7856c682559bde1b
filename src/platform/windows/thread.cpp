#include "platform/thread.h"

#include <process.h>

#include <climits>

#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"

namespace halvirvpn::platform {

struct Thread::Handle {
  windows::Handle thread;
};

namespace {

unsigned __stdcall runBody(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

base::Result<Thread> Thread::start(std::size_t stackBytes, std::function<void()> body) {
  // The size reserves the stack's address range; the system rounds it up to
  // its granularity, so a small size is raised to the minimum there.
  const unsigned size = unsigned(std::min<std::size_t>(stackBytes, UINT_MAX));
  auto arg = std::make_unique<std::function<void()>>(std::move(body));
  // The C runtime's own start, so the thread may use everything it offers.
  windows::Handle thread(reinterpret_cast<HANDLE>(
      ::_beginthreadex(nullptr, size, runBody, arg.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)));
  if (!thread) return windows::systemError("start thread");
  arg.release();  // the thread owns it now
  return Thread(std::unique_ptr<Handle, Joiner>(new Handle{std::move(thread)}));
}

void Thread::Joiner::operator()(Handle* handle) const {
  ::WaitForSingleObject(handle->thread.get(), INFINITE);
  delete handle;
}

}  // namespace halvirvpn::platform
