#include "platform/console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>

namespace halvirvpn::platform {
namespace {

bool isConsole(DWORD stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(stream), &mode) != 0;
}

}  // namespace

bool standardErrorIsTerminal() { return isConsole(STD_ERROR_HANDLE); }

Utf8Output::Utf8Output() {
  // No "\r" before each "\n", no conversion: the bytes as the program wrote them.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  // A console shows bytes in its output code page, which is the console's
  // own (shared with the shell): set for the run, restored afterwards.
  if (isConsole(STD_OUTPUT_HANDLE) || isConsole(STD_ERROR_HANDLE)) {
    const UINT previous = ::GetConsoleOutputCP();
    if (previous != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) previousCodePage_ = previous;
  }
}

Utf8Output::~Utf8Output() {
  if (previousCodePage_ == 0) return;
  // What is still buffered is shown in UTF-8 first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::SetConsoleOutputCP(previousCodePage_);
}

}  // namespace halvirvpn::platform
