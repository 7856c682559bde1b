#include "platform/listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/ipv4_sockaddr.h"
#include "platform/windows/host_socket.h"
#include "platform/windows/winsock.h"

namespace halvirvpn::platform {
namespace {

using windows::socketError;

constexpr int kBacklog = 128;

}  // namespace

base::Result<TcpListener> TcpListener::open(base::Ipv4Endpoint local) {
  HALVIRVPN_TRY(windows::startWinsock());
  StreamSocket s(windows::openSocket(SOCK_STREAM, IPPROTO_TCP));
  if (!s) return socketError("socket");
  // No other program may bind the same port while we hold it.
  const BOOL exclusive = TRUE;
  ::setsockopt(s.native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  const sockaddr_in address = toSockaddr(local);
  if (::bind(s.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return socketError("bind");
  if (::listen(s.native(), kBacklog) != 0) return socketError("listen");
  u_long nonBlocking = 1;
  if (::ioctlsocket(s.native(), FIONBIO, &nonBlocking) != 0) return socketError("listen");
  const base::Ipv4Endpoint bound = windows::endpointOf(SOCKET(s.native()), ::getsockname);
  return TcpListener(std::move(s), bound);
}

base::Result<std::unique_ptr<base::StreamConnection>> TcpListener::tryAccept() {
  for (;;) {
    windows::SocketHandle accepted(::accept(SOCKET(socket_.native()), nullptr, nullptr));
    if (accepted.get() == INVALID_SOCKET) {
      const int code = ::WSAGetLastError();
      if (code == WSAECONNRESET) continue;  // the peer gave up before we took it
      if (code == WSAEWOULDBLOCK) return base::wouldBlockError();
      return socketError("accept", code);
    }
    // An accepted socket inherits the listener's non-blocking mode; the host
    // socket starts with overlapped calls that wait.
    u_long nonBlocking = 0;
    ::ioctlsocket(accepted.get(), FIONBIO, &nonBlocking);
    const BOOL noDelay = TRUE;
    ::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    return std::unique_ptr<base::StreamConnection>(
        std::make_unique<HostStream<windows::HostSocket>>(std::move(accepted), false));
  }
}

}  // namespace halvirvpn::platform
