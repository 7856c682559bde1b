#include "platform/console.h"

#include <unistd.h>

namespace halvirvpn::platform {

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

// Standard output is bytes here already.
Utf8Output::Utf8Output() = default;
Utf8Output::~Utf8Output() = default;

}  // namespace halvirvpn::platform
