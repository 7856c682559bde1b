// What the program's console is.
#pragma once

namespace halvirvpn::platform {

// True when standard error is a terminal (a console window on Windows), where
// a line that redraws itself can show progress to a person watching.
bool standardErrorIsTerminal();

}  // namespace halvirvpn::platform
