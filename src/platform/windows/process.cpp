#include "platform/process.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "platform/context_callback.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/unicode.h"

namespace halvirvpn::platform {
namespace {

using windows::Handle;

// How often a wait for a pipe that has nothing yet looks again: an anonymous
// pipe cannot be waited for, and a blocking read could not be given up.
constexpr DWORD kPipePollMillis = 10;
// How long an interrupted console read waits for the interrupt handler,
// which runs on a thread of its own, to cancel the context.
constexpr DWORD kInterruptGraceMillis = 1000;
// UTF-16 units one console read takes; each becomes at most three bytes.
constexpr DWORD kConsoleChunk = 256;
// The console's end-of-input key (Ctrl+Z).
constexpr wchar_t kConsoleEndOfInput = L'\x1a';

// The watcher state shared with the console control handler, which the
// system runs on a thread of its own.
struct ConsoleControl {
  std::mutex mu;
  std::condition_variable released;
  InterruptGuard::Watcher* current = nullptr;
};

ConsoleControl& consoleControl() {
  static ConsoleControl control;
  return control;
}

// Milliseconds until the context's deadline, rounded up and at most `cap`.
DWORD waitMillis(const base::Context& ctx, DWORD cap) {
  const auto remaining = ctx.remaining();
  if (!remaining) return cap;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
  return DWORD(std::clamp<decltype(left)>(left, 0, cap));
}

base::Error endedError(const base::Context& ctx) {
  return base::Error(ctx.canceled() ? "interrupted" : "deadline exceeded");
}

// Plain reads until the end or a full buffer: for a file or a device such
// as NUL, where a read does not wait, and a pipe that cannot be looked into.
base::Result<std::size_t> readDirect(HANDLE input, const base::Context& ctx, std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    if (ctx.done()) return endedError(ctx);
    DWORD n = 0;
    if (!::ReadFile(input, buffer.data() + got, DWORD(std::min<std::size_t>(buffer.size() - got, ULONG_MAX)), &n,
                    nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) break;
      return windows::systemError("read standard input");
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

// A pipe: waits until bytes are there and reads only those, so no read blocks.
base::Result<std::size_t> readPipe(HANDLE input, const base::Context& ctx, HANDLE canceled,
                                   std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    if (ctx.done()) return endedError(ctx);
    DWORD available = 0;
    if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer has gone: end of input
      // A pipe that cannot be looked into (one from the host system under
      // Wine) is read like a file: the cancellation is seen between reads.
      auto rest = readDirect(input, ctx, buffer.subspan(got));
      if (!rest) return rest;
      return got + *rest;
    }
    if (available == 0) {
      ::WaitForSingleObject(canceled, waitMillis(ctx, kPipePollMillis));
      continue;
    }
    DWORD n = 0;
    const DWORD wanted = DWORD(std::min<std::size_t>({buffer.size() - got, available, ULONG_MAX}));
    if (!::ReadFile(input, buffer.data() + got, wanted, &n, nullptr)) {
      if (::GetLastError() == ERROR_BROKEN_PIPE) break;
      return windows::systemError("read standard input");
    }
    got += n;
  }
  return got;
}

// A console: waits for input beside the cancellation, then reads a line as
// UTF-16 (what the user typed, whatever the console's code page) and stores
// it as UTF-8. Ctrl+Z (then Enter) ends the input.
base::Result<std::size_t> readConsole(HANDLE input, const base::Context& ctx, HANDLE canceled,
                                      std::span<std::byte> buffer) {
  std::array<wchar_t, kConsoleChunk> wide{};
  std::array<char, kConsoleChunk * 3> utf8{};
  struct Wipe {
    std::array<wchar_t, kConsoleChunk>& wide;
    std::array<char, kConsoleChunk * 3>& utf8;
    ~Wipe() {
      ::SecureZeroMemory(wide.data(), sizeof wide);
      ::SecureZeroMemory(utf8.data(), sizeof utf8);
    }
  } wipe{wide, utf8};

  const std::array<HANDLE, 2> waits{canceled, input};
  std::size_t got = 0;
  while (got < buffer.size()) {
    if (ctx.done()) return endedError(ctx);
    const DWORD woken = ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, waitMillis(ctx, INFINITE));
    if (woken == WAIT_FAILED) return windows::systemError("wait for standard input");
    if (woken != WAIT_OBJECT_0 + 1) continue;
    DWORD n = 0;
    ::SetLastError(ERROR_SUCCESS);
    const BOOL read = ::ReadConsoleW(input, wide.data(), DWORD(wide.size()), &n, nullptr);
    if (!read && ctx.done()) return endedError(ctx);  // the cancellation ended the read
    if ((!read || n == 0) && ::GetLastError() == ERROR_OPERATION_ABORTED) {
      // Ctrl+C or Ctrl+Break ended the line; the handler cancels the context.
      ::WaitForSingleObject(canceled, kInterruptGraceMillis);
      continue;
    }
    if (!read) return windows::systemError("read standard input");
    std::wstring_view text(wide.data(), n);
    const auto end = text.find(kConsoleEndOfInput);
    text = text.substr(0, std::min(end, text.size()));
    const int length = text.empty() ? 0
                                    : ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), utf8.data(),
                                                            int(utf8.size()), nullptr, nullptr);
    const std::size_t stored = std::min(std::size_t(length), buffer.size() - got);
    std::copy_n(reinterpret_cast<const std::byte*>(utf8.data()), stored, buffer.data() + got);
    got += stored;
    if (end != std::wstring_view::npos || n == 0) break;
  }
  return got;
}

}  // namespace

struct InterruptGuard::Watcher {
  base::ContextPtr ctx;
};

namespace {

BOOL WINAPI onConsoleControl(DWORD event) {
  // The system ends the process once the handler returns from a close or
  // shutdown: it waits until the run has wound down and released the guard.
  const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !closing) return FALSE;
  ConsoleControl& control = consoleControl();
  std::unique_lock lock(control.mu);
  InterruptGuard::Watcher* watcher = control.current;
  if (watcher == nullptr) return FALSE;  // the default behaviour
  watcher->ctx->cancel();  // later interrupts find it cancelled already: absorbed
  if (closing) control.released.wait(lock, [&] { return control.current != watcher; });
  return TRUE;
}

}  // namespace

// The watcher is the thread the system starts for each console control
// event; the guard holds no thread of its own.
InterruptGuard::InterruptGuard(base::ContextPtr ctx) : watcher_(std::make_unique<Watcher>(Watcher{std::move(ctx)})) {
  ConsoleControl& control = consoleControl();
  {
    std::lock_guard lock(control.mu);
    control.current = watcher_.get();
  }
  // Without the handler the default behaviour (ending the process) stays.
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptGuard::~InterruptGuard() {
  ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
  ConsoleControl& control = consoleControl();
  {
    std::lock_guard lock(control.mu);
    control.current = nullptr;
  }
  control.released.notify_all();
}

base::Result<std::size_t> readStandardInput(const base::ContextPtr& ctx, std::span<std::byte> buffer) {
  const base::Error closed("standard input is closed", base::Error::Kind::NotFound);
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return closed;
  ::SetLastError(NO_ERROR);
  const DWORD type = ::GetFileType(input);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return closed;
  // The interrupt cancels the context on the handler's thread; this event
  // wakes the waits below, which would never look at the context by itself.
  const Handle canceled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!canceled) return windows::systemError("create event");
  DWORD mode = 0;
  const bool console = type == FILE_TYPE_CHAR && ::GetConsoleMode(input, &mode);
  const ContextCallback onCancel(ctx, [event = canceled.get(), input, console] {
    ::SetEvent(event);
    // Also ends a console read that waits for the rest of a line.
    if (console) ::CancelIoEx(input, nullptr);
  });

  if (console) return readConsole(input, *ctx, canceled.get(), buffer);
  if (type == FILE_TYPE_PIPE) return readPipe(input, *ctx, canceled.get(), buffer);
  return readDirect(input, *ctx, buffer);
}

// A crash would hand the process to Windows Error Reporting, which may keep a
// dump of its memory (keys, tokens, passwords) on disk; with this error mode
// the system does not invoke it and the process just ends. Reading another
// process's memory is a right of the same user on Windows, who can also
// unseal that user's secrets directly, so nothing more is taken away here.
base::Status disableCoreDumps() {
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return base::Status::success();
}

void raiseOpenFileLimit() {}

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  arguments.reserve(std::size_t(count));
  for (int i = 0; i < count; ++i) arguments.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  auto wideName = windows::widen(name);
  if (!wideName || wideName->empty()) return std::nullopt;
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wideName->c_str(), value.data(), DWORD(value.size()));
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (n < value.size()) {
      value.resize(n);
      return windows::narrow(value);
    }
    value.resize(n);  // the size it needs, with its terminating NUL
  }
}

base::Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(std::max<DWORD>(size, 1), L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return windows::systemError("host name");
  name.resize(size);
  return windows::narrow(name);
}

base::Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0) return windows::systemError("executable path");
    if (n < path.size()) {
      path.resize(n);
      return windows::narrow(path);
    }
    path.resize(path.size() * 2);  // cut short: a longer buffer
  }
}

}  // namespace halvirvpn::platform
