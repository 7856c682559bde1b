// Handing freed memory back to the system, for the hosted node: it runs for
// weeks while flows, each with buffers of 64 KiB to 1 MiB, come and go.
#pragma once

namespace halvirvpn::platform {

// Sets the allocator up for a long run; called once when the node starts,
// before its threads. With glibc: blocks of 64 KiB and more are mapped on
// their own and unmapped when freed (a fixed threshold, which also stops
// glibc from raising it after the first such free), and all threads share
// two arenas instead of up to eight per core, each keeping its own free
// memory. Windows needs nothing: its heap already returns the pages of large
// free blocks by itself and has no arena per thread. An allocator that
// replaces the system's (the sanitizers') ignores the setting, harmlessly.
void tuneAllocatorForLongRun();

// Hands the allocator's free pages back to the system: glibc's trim, which
// also frees the unused pages between blocks still in use; on Windows the C
// runtime's heap is compacted. Its cost grows with what it hands back (about
// 0.1 s for 50 MiB of free pages scattered between blocks in use) and it
// holds each arena while it works, so it runs every few seconds at most.
void releaseFreeMemory();

}  // namespace halvirvpn::platform
