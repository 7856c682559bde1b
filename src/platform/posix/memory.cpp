#include "platform/memory.h"

#include <malloc.h>

namespace halvirvpn::platform {
namespace {

// The smallest ring buffer of a flow; every buffer from this size up is
// mapped on its own, so freeing it returns it at once.
constexpr int kOwnMappingBytes = 64 * 1024;
// Fewer arenas keep less free memory aside; one alone makes busy threads
// wait on each other (twice the time for small blocks from 8 threads on 2
// cores), two barely.
constexpr int kArenas = 2;

}  // namespace

void tuneAllocatorForLongRun() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  ::mallopt(M_ARENA_MAX, kArenas);
}

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace halvirvpn::platform
