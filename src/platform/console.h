// What the program's console is.
#pragma once

namespace halvirvpn::platform {

// True when standard error is a terminal (a console window on Windows), where
// a line that redraws itself can show progress to a person watching.
bool standardErrorIsTerminal();

// While it lives, standard output and standard error carry the program's
// UTF-8 text unchanged: on Windows in binary mode (no "\r" added; it stays so
// afterwards) and, in a console, with the output code page set to UTF-8 and
// restored afterwards. Nothing to do elsewhere.
class Utf8Output {
 public:
  Utf8Output();
  ~Utf8Output();
  Utf8Output(const Utf8Output&) = delete;
  Utf8Output& operator=(const Utf8Output&) = delete;

 private:
  [[maybe_unused]] unsigned previousCodePage_ = 0;
};

}  // namespace halvirvpn::platform
