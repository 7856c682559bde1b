#include "platform/console.h"

#include <unistd.h>

namespace halvirvpn::platform {

bool standardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace halvirvpn::platform
