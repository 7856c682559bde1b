// The system's handle of an open file: a descriptor here, a HANDLE on Windows.
#pragma once

namespace halvirvpn::platform {

#ifdef _WIN32
using NativeFile = void*;
inline constexpr NativeFile kNoFile = nullptr;
#else
using NativeFile = int;
inline constexpr NativeFile kNoFile = -1;
#endif

}  // namespace halvirvpn::platform
