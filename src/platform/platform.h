// The operating-system layer. Everything above it is portable C++; each
// concern has its own header here with a POSIX implementation in posix/ and a
// Windows one in windows/.
#pragma once

#include "platform/console.h"
#include "platform/dial.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/seal.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/udp.h"
