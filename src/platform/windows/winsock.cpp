/*
 * Starts Winsock, opens sockets and turns Winsock error codes into a text for people and a kind
 * for code to branch on.
 */
#include "platform/windows/winsock.h"

#include "base/connection.h"
#include "platform/windows/system_error.h"

namespace halvirvpn::platform::windows {

base::Status startWinsock() {
  // Never cleaned up: sockets may live until the process ends.
  static const int started = [] {
    WSADATA data{};
    // WSAStartup returns its error instead of setting WSAGetLastError(). The static keeps that
    // result, so after a failed start each later call reports the same error without trying again.
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return base::Error(fmt::format("start Winsock: {}", errorText(DWORD(started))));
  return base::Status::success();
}

std::string socketErrorText(int code) {
  if (code == WSAECONNREFUSED) return std::string(base::kRefusedMessage);
  return errorText(DWORD(code));
}

base::Error::Kind socketErrorKind(int code) {
  if (code == WSAECONNREFUSED) return base::Error::Kind::Refused;
  if (code == WSAECONNRESET) return base::Error::Kind::Reset;
  if (code == WSAETIMEDOUT) return base::Error::Kind::TimedOut;
  return base::Error::Kind::Other;
}

SOCKET openSocket(int type, int protocol) {
  return ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace halvirvpn::platform::windows
