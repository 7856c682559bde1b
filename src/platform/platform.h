// The operating-system layer. Everything above it is portable C++; each
// concern has its own header here with a POSIX implementation in posix/ and a
// Windows one in windows/.
//
// Threads: the layer starts four kinds. InterruptGuard's watcher turns a
// console interrupt into the cancellation of its context and is joined when
// the guard goes (on Windows the system runs the console control handler on
// a thread of its own for each event; the guard waits for a running one).
// Thread (thread.h) starts a thread with a stack size of the caller's
// choosing, owned and joined by whoever started it. WorkerPool
// (worker_pool.h) owns a bounded set of such threads, started on demand and
// joined by stop() or when the pool goes. A SocketWatcher (socket_watcher.h)
// owns one, which runs its sockets' ready functions until stop(). Every other
// call runs on its caller's thread.
#pragma once

#include "platform/console.h"
#include "platform/dial.h"
#include "platform/files.h"
#include "platform/host_addresses.h"
#include "platform/lock.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/seal.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/udp.h"
