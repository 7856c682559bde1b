// Winsock for the layer: started once, sockets owned, errors worded.
#pragma once

#include <winsock2.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace halvirvpn::platform::windows {

// Starts Winsock once for the process; every call that makes a socket asks
// for it first.
base::Status startWinsock();

// The reason for a Winsock error code; a refused connection reads
// "connection refused", as on every platform.
std::string socketErrorText(int code);
// Refused, Reset and TimedOut for the codes callers act on, else Other.
base::Error::Kind socketErrorKind(int code);

inline base::Error socketError(std::string_view operation, int code = ::WSAGetLastError()) {
  return base::Error(fmt::format("{}: {}", operation, socketErrorText(code)));
}

// A new IPv4 socket that child processes do not inherit, able to take
// overlapped calls.
SOCKET openSocket(int type, int protocol);

// An owned socket, closed when it goes away.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(SOCKET s) : socket_(s) {}
  SocketHandle(SocketHandle&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
      if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
      socket_ = std::exchange(other.socket_, INVALID_SOCKET);
    }
    return *this;
  }
  ~SocketHandle() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }

  SOCKET get() const { return socket_; }
  explicit operator bool() const { return socket_ != INVALID_SOCKET; }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace halvirvpn::platform::windows
