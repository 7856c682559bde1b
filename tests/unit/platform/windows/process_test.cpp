// The process as Windows has it: the console interrupt and the console's
// code page (tested in a child with a console of its own, where the
// interrupt reaches no one else), Unicode arguments and environment, the
// error mode, and standard input from a file.
#include "platform/process.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "support/base_temp_env.h"

namespace halvirvpn::platform {
namespace {

using namespace std::chrono_literals;

// Set for the child runs below; their tests do nothing elsewhere.
constexpr wchar_t kChildMarker[] = L"HALVIRVPN_PLATFORM_TEST_CHILD";
// An argument that needs UTF-16 on the command line: Latin, euro sign and a
// character beyond the basic plane.
constexpr char kUnicodeArgument[] = "gr\u00fc\u00dfe-\u20ac-\U0001D11E";
// How the system ends a process on the console interrupt.
constexpr DWORD kEndedByInterrupt = 0xC000013A;  // STATUS_CONTROL_C_EXIT

bool inChild() { return ::GetEnvironmentVariableW(kChildMarker, nullptr, 0) > 0; }

// Runs this test program again for the tests that `filter` names, with a
// console of its own and our standard handles; returns its exit status.
DWORD runChild(const std::wstring& filter, const std::wstring& extraArgument = L"") {
  std::wstring exe(MAX_PATH, L'\0');
  exe.resize(::GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size())));
  std::wstring commandLine = L"\"" + exe + L"\" --gtest_filter=" + filter;
  if (!extraArgument.empty()) commandLine += L" \"" + extraArgument + L"\"";

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  ::SetEnvironmentVariableW(kChildMarker, L"1");
  const BOOL started = ::CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &child);
  ::SetEnvironmentVariableW(kChildMarker, nullptr);
  if (!started) return DWORD(-1);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = DWORD(-1);
  ::GetExitCodeProcess(child.hProcess, &status);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  return status;
}

TEST(ConsoleInterrupt, CancelsTheRunThenRestoresTheDefault) {
  if (inChild()) GTEST_SKIP() << "the parent's test";
  EXPECT_EQ(runChild(L"InOwnConsole.InterruptCancelsLaterOnesAbsorbed"), 0u);
  // Once the guard has gone, Ctrl+C ends the process as it always does (the
  // child would sleep for ever otherwise). Wine's default handler ends it
  // with status 0.
  const DWORD ended = runChild(L"InOwnConsole.InterruptAfterTheGuardEndsTheProcess");
  EXPECT_TRUE(ended == kEndedByInterrupt || ended == 0) << ended;
}

TEST(InOwnConsole, InterruptCancelsLaterOnesAbsorbed) {
  if (!inChild()) GTEST_SKIP() << "runs in a child with a console of its own";
  auto ctx = base::Context::withCancel(base::Context::background());
  InterruptGuard guard(ctx);
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  EXPECT_TRUE(ctx->waitFor(30s));
  EXPECT_TRUE(ctx->canceled());
  // A second one does not end the process: the child's status says so.
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
}

TEST(InOwnConsole, InterruptAfterTheGuardEndsTheProcess) {
  if (!inChild()) GTEST_SKIP() << "runs in a child with a console of its own";
  { InterruptGuard guard(base::Context::withCancel(base::Context::background())); }
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  ::Sleep(INFINITE);  // the system ends the process
}

// Keys typed into the child's own console; "\r" is Enter.
void typeKeys(HANDLE console, std::wstring_view keys) {
  std::vector<INPUT_RECORD> records;
  for (const wchar_t key : keys) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = TRUE;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = key == L'\r' ? VK_RETURN : 0;
    record.Event.KeyEvent.uChar.UnicodeChar = key;
    records.push_back(record);
  }
  DWORD written = 0;
  ASSERT_TRUE(::WriteConsoleInputW(console, records.data(), DWORD(records.size()), &written));
}

// Standard input is the child's own console for the scope.
class ConsoleInput {
 public:
  ConsoleInput()
      : console_(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr)),
        saved_(::GetStdHandle(STD_INPUT_HANDLE)) {
    ::SetStdHandle(STD_INPUT_HANDLE, console_);
  }
  ~ConsoleInput() {
    ::SetStdHandle(STD_INPUT_HANDLE, saved_);
    ::CloseHandle(console_);
  }
  HANDLE console() const { return console_; }

 private:
  HANDLE console_;
  HANDLE saved_;
};

TEST(ConsoleInput, LinesAsUtf8AndCancellation) {
  if (inChild()) GTEST_SKIP() << "the parent's test";
  EXPECT_EQ(runChild(L"InOwnConsole.ReadsLinesUntilCtrlZ:InOwnConsole.CancelEndsAHalfTypedLine"), 0u);
}

TEST(InOwnConsole, ReadsLinesUntilCtrlZ) {
  if (!inChild()) GTEST_SKIP() << "runs in a child with a console of its own";
  ConsoleInput input;
  ASSERT_NE(input.console(), INVALID_HANDLE_VALUE);
  // Typed in UTF-16 whatever the console's code page; stored as UTF-8.
  typeKeys(input.console(), L"p\u00e4ss \u20ac\r\x1a\r");
  std::array<std::byte, 64> buffer{};
  const auto got = readStandardInput(base::Context::background(), buffer);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *got), "p\u00e4ss \u20ac\r\n");
}

TEST(InOwnConsole, CancelEndsAHalfTypedLine) {
  if (!inChild()) GTEST_SKIP() << "runs in a child with a console of its own";
  ConsoleInput input;
  ASSERT_NE(input.console(), INVALID_HANDLE_VALUE);
  typeKeys(input.console(), L"abc");  // and no Enter yet
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread interrupt([&] {
    // Time for the read to wait for the rest of the line; it must end either way.
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  std::array<std::byte, 64> buffer{};
  const auto got = readStandardInput(ctx, buffer);
  interrupt.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "interrupted");
}

TEST(Utf8Output, ConsoleCodePageForTheRunOnly) {
  if (!inChild()) {
    EXPECT_EQ(runChild(L"Utf8Output.*"), 0u);
    return;
  }
  // Standard output is our parent's pipe; the console's own output stands in.
  const HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, console);
  ASSERT_TRUE(::SetConsoleOutputCP(437));
  {
    Utf8Output utf8;
    EXPECT_EQ(::GetConsoleOutputCP(), UINT(CP_UTF8));
  }
  EXPECT_EQ(::GetConsoleOutputCP(), 437u);
  ::SetStdHandle(STD_OUTPUT_HANDLE, output);
  ::CloseHandle(console);
}

TEST(Utf8Output, StreamsInBinaryMode) {
  Utf8Output utf8;
  // Setting binary mode again reports the mode the stream had: binary already.
  EXPECT_EQ(::_setmode(::_fileno(stdout), _O_BINARY), _O_BINARY);
  EXPECT_EQ(::_setmode(::_fileno(stderr), _O_BINARY), _O_BINARY);
}

TEST(ProgramArguments, ReadAsUnicode) {
  if (!inChild()) {
    const std::wstring wide = std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(kUnicodeArgument))).wstring();
    EXPECT_EQ(runChild(L"ProgramArguments.*", wide), 0u);
    return;
  }
  // The ANSI argv could not hold it; the arguments come from the command line.
  const auto arguments = programArguments(0, nullptr);
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(std::filesystem::path(arguments.front()).stem(), "unit_platform");
  EXPECT_EQ(arguments.back(), kUnicodeArgument);
}

TEST(EnvironmentVariable, UnicodeNamesAndValues) {
  const wchar_t* name = L"HALVIRVPN_TEST_\u00c4";
  ::SetEnvironmentVariableW(name, L"wert \u20ac \U0001D11E");
  EXPECT_EQ(environmentVariable("HALVIRVPN_TEST_\u00c4"), "wert \u20ac \U0001D11E");
  ::SetEnvironmentVariableW(name, L"");
  EXPECT_EQ(environmentVariable("HALVIRVPN_TEST_\u00c4"), "");
  ::SetEnvironmentVariableW(name, nullptr);
  EXPECT_EQ(environmentVariable("HALVIRVPN_TEST_\u00c4"), std::nullopt);
  // A value longer than the first guess at its size.
  const std::wstring longValue(5000, L'x');
  ::SetEnvironmentVariableW(name, longValue.c_str());
  EXPECT_EQ(environmentVariable("HALVIRVPN_TEST_\u00c4"), std::string(5000, 'x'));
  ::SetEnvironmentVariableW(name, nullptr);
}

TEST(DisableCoreDumps, ErrorReportingIsNotInvoked) {
  ASSERT_TRUE(disableCoreDumps().ok());
  EXPECT_NE(::GetErrorMode() & SEM_NOGPFAULTERRORBOX, 0u);
}

TEST(ReadStandardInput, FromAFile) {
  testing::TempDir dir;
  std::ofstream(dir / "input", std::ios::binary) << "secret\r\n";
  const HANDLE file = ::CreateFileW(std::filesystem::path(dir / "input").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, file);
  std::array<std::byte, 16> buffer{};
  const auto got = readStandardInput(base::Context::background(), buffer);
  ::SetStdHandle(STD_INPUT_HANDLE, input);
  ::CloseHandle(file);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *got), "secret\r\n");
}

}  // namespace
}  // namespace halvirvpn::platform
