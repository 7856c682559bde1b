// user-folders <program> [args...]: runs a program with the user's folders
// that a test chose, and exits with its status.
//
// Wine gives every program started from Linux the APPDATA and LOCALAPPDATA of
// its prefix, whatever the caller's environment says. A program started by
// another Windows program inherits that program's environment instead, so
// this one sets the two from HALVIRVPN_TEST_APPDATA and
// HALVIRVPN_TEST_LOCALAPPDATA (unsets them when those are empty) and starts
// the program as its child, with the same standard handles. The rest of its own command line is passed on as it
// came. A console interrupt is meant for the child (a test signals the whole
// process group): this process ignores it and waits for the child's status.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string.h>

namespace {

BOOL WINAPI keepRunning(DWORD) { return TRUE; }

// The command line after this program's own name, as the caller quoted it.
const wchar_t* childCommandLine(const wchar_t* line) {
  if (*line == L'"') {
    line = std::wcschr(line + 1, L'"');
    line = line != nullptr ? line + 1 : L"";
  } else {
    while (*line != 0 && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

// `name` takes the value of `from` when that is set; an empty value unsets it.
void setFolder(const wchar_t* name, const wchar_t* from) {
  wchar_t value[32768];
  ::SetLastError(0);
  const DWORD length = ::GetEnvironmentVariableW(from, value, 32768);
  if (length >= 32768 || (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND)) return;
  ::SetEnvironmentVariableW(name, length > 0 ? value : nullptr);
}

}  // namespace

int main() {
  const wchar_t* child = childCommandLine(::GetCommandLineW());
  if (*child == 0) {
    std::fputws(L"usage: user-folders <program> [args...]\n", stderr);
    return 2;
  }
  setFolder(L"APPDATA", L"HALVIRVPN_TEST_APPDATA");
  setFolder(L"LOCALAPPDATA", L"HALVIRVPN_TEST_LOCALAPPDATA");
  ::SetConsoleCtrlHandler(keepRunning, TRUE);

  // CreateProcessW may write into the command line it is given.
  wchar_t* line = ::_wcsdup(child);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fwprintf(stderr, L"user-folders: cannot start %ls (error %lu)\n", child, ::GetLastError());
    return 127;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  ::GetExitCodeProcess(process.hProcess, &status);
  return int(status);
}
