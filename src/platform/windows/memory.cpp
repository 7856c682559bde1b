#include "platform/memory.h"

#include <malloc.h>

namespace halvirvpn::platform {

// Nothing to set: the system heap already returns the pages of large free
// blocks by itself (and maps the largest on their own), and one heap serves
// all threads, which is what the glibc setting asks for.
void tuneAllocatorForLongRun() {}

// The C runtime's own call for its heap (whichever heap that is): it
// compacts it, returning free pages the heap has not given back yet.
void releaseFreeMemory() { ::_heapmin(); }

}  // namespace halvirvpn::platform
