/*
 * Handles the program's dealings with its own process: interrupts, standard input, limits,
 * arguments and names. An interrupt passes from the signal handler through a pipe to the guard's
 * watcher thread, which cancels the context. That cancellation then wakes a pending
 * readStandardInput() through an event descriptor.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <thread>

#include "platform/context_callback.h"
#include "platform/posix/fd.h"
#include "platform/posix/system_error.h"

namespace halvirvpn::platform {
namespace {

constexpr std::array<int, 2> kInterruptSignals{SIGINT, SIGTERM};
// No signal has the number 0, so the watcher cannot mistake this byte for an interrupt.
constexpr char kStopByte = 0;

// The handler may only do async-signal-safe work: it hands the signal to the
// watcher thread through a pipe.
std::atomic<int> interruptPipe{-1};

extern "C" void onInterruptSignal(int signal) {
  // write() may change errno, which the interrupted code may be about to read.
  int savedErrno = errno;
  char byte = char(signal);
  if (int fd = interruptPipe.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = savedErrno;
}

// The poll(2) timeout until the context's deadline, rounded up; -1 without one.
int pollTimeout(const base::Context& ctx) {
  constexpr std::chrono::milliseconds kLongestWait{std::numeric_limits<int>::max()};
  const auto remaining = ctx.remaining();
  if (!remaining) return -1;
  return int(std::min(std::chrono::ceil<std::chrono::milliseconds>(*remaining), kLongestWait).count());
}

}  // namespace

// `previous` matches kInterruptSignals index for index and holds the handlers to put back. The
// descriptors close with this object, after the destructor has joined the thread.
struct InterruptGuard::Watcher {
  posix::FileDescriptor readEnd, writeEnd;
  std::array<struct sigaction, kInterruptSignals.size()> previous{};
  std::thread thread;
};

InterruptGuard::InterruptGuard(base::ContextPtr ctx) : watcher_(std::make_unique<Watcher>()) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    // Without a pipe there is no safe way to react to the interrupt; the
    // default behaviour (ending the process) stays in place.
    return;
  }
  watcher_->readEnd.reset(fds[0]);
  watcher_->writeEnd.reset(fds[1]);
  interruptPipe.store(fds[1]);

  watcher_->thread = std::thread([readFd = fds[0], ctx = std::move(ctx)] {
    for (;;) {
      char byte = 0;
      ssize_t n = ::read(readFd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kStopByte) return;
      ctx->cancel();  // later interrupts find it cancelled already: absorbed
    }
  });

  // The handlers go in last, when the pipe is published and its reader started, so the first
  // signal already has somewhere to go. The pipe variable is shared by the whole process, so it
  // serves one guard at a time.
  struct sigaction action {};
  action.sa_handler = onInterruptSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) ::sigaction(kInterruptSignals[i], &action, &watcher_->previous[i]);
}

InterruptGuard::~InterruptGuard() {
  // No thread means that the pipe failed and no handler was installed, so there is nothing to
  // undo.
  if (!watcher_->thread.joinable()) return;
  // The old handlers return first, so that new signals no longer head for a pipe whose reader is
  // about to stop.
  for (std::size_t i = 0; i < kInterruptSignals.size(); ++i) ::sigaction(kInterruptSignals[i], &watcher_->previous[i], nullptr);
  interruptPipe.store(-1);
  char stop = kStopByte;
  (void)!::write(watcher_->writeEnd.get(), &stop, 1);
  watcher_->thread.join();
}

// Fills the buffer, and returns less only at the end of the input. When the context ends first,
// the result is an error and the count of bytes already read is lost.
base::Result<std::size_t> readStandardInput(const base::ContextPtr& ctx, std::span<std::byte> buffer) {
  // Has to come before eventfd(): with descriptor 0 free, the event would get that number and be
  // read as the input.
  if (::fcntl(STDIN_FILENO, F_GETFD) < 0) return base::Error("standard input is closed", base::Error::Kind::NotFound);
  // The interrupt cancels the context on the watcher thread; this event wakes
  // the wait below, which would never look at the context by itself.
  const posix::FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return posix::systemError("eventfd");
  const ContextCallback onCancel(ctx, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  std::size_t got = 0;
  while (got < buffer.size()) {
    std::array<pollfd, 2> waits{{{STDIN_FILENO, POLLIN, 0}, {wake.get(), POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), pollTimeout(*ctx)) < 0 && errno != EINTR) {
      return posix::systemError("wait for standard input");
    }
    // Checked before the input, so a cancellation wins even when bytes are waiting.
    if (ctx->done()) return base::Error(ctx->canceled() ? "interrupted" : "deadline exceeded");
    // revents starts at 0 in each round, so an interrupted poll() lands here too. Any event leads
    // to the read, including a hang-up, where read() returns 0 at the end.
    if (waits[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return posix::systemError("read standard input");
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  return got;
}

// The zero size limit does not cover dumps that the kernel pipes to a program; clearing the
// dumpable flag does.
base::Status disableCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return posix::systemError("turn off core dumps");
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return posix::systemError("turn off core dumps");
  return base::Status::success();
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // The soft limit may go up to the hard one without privileges. If that fails, the program runs
  // on with the old limit.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

base::Result<std::string> hostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  // The last byte stays 0, so even a name cut to fit is terminated.
  if (::gethostname(name.data(), name.size() - 1) != 0) return posix::systemError("gethostname");
  return std::string(name.data());
}

base::Result<std::string> executablePath() {
  std::array<char, PATH_MAX> path{};
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return posix::pathError("readlink", "/proc/self/exe");
  // readlink() cuts a long path silently and adds no terminator. A full buffer may hold a cut
  // path, so it is refused.
  if (std::size_t(n) == path.size()) return base::Error("readlink /proc/self/exe: path too long");
  return std::string(path.data(), std::size_t(n));
}

}  // namespace halvirvpn::platform
