/*
 * Opens loopback TCP sockets and pairs one connecting socket with its accepted end.
 * LoopbackRendezvous::open() makes the listener, openConnectingSocket() binds a client socket and
 * records its port, and accept() or tryAccept() then keeps just the connection that comes from
 * that port. The recorded port is read and written atomically, as is needed when the two ends run
 * on different threads. A manual-reset event set by shutdown() ends a waiting accept().
 */
#include "platform/socket.h"

#include <winsock2.h>

#include <array>
#include <atomic>
#include <climits>

#include "platform/ipv4_sockaddr.h"
#include "platform/windows/handle.h"
#include "platform/windows/host_socket.h"
#include "platform/windows/system_error.h"
#include "platform/windows/winsock.h"

namespace halvirvpn::platform {
namespace {

using windows::socketError;

// Most bytes one Winsock call moves.
constexpr std::size_t kMaxCallBytes = INT_MAX;

sockaddr_in loopbackAddress(std::uint16_t port) { return toSockaddr({base::Ipv4Address(127, 0, 0, 1), port}); }

base::Result<std::uint16_t> localPort(NativeSocket s) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return socketError("getsockname");
  return ntohs(address.sin_port);
}

base::Result<StreamSocket> loopbackSocket() {
  HALVIRVPN_TRY(windows::startWinsock());
  StreamSocket s(windows::openSocket(SOCK_STREAM, IPPROTO_TCP));
  if (!s) return socketError("socket");
  // No other program may bind the same port while we hold it.
  const BOOL exclusive = TRUE;
  ::setsockopt(s.native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  // Port 0 lets the system pick a free port, which localPort() reads back after the bind.
  auto address = loopbackAddress(0);
  if (::bind(s.native(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return socketError("bind");
  return s;
}

// An accepted socket carries the listener's event selection and
// non-blocking mode; a StreamSocket blocks.
void makeBlocking(NativeSocket s) {
  ::WSAEventSelect(s, nullptr, 0);
  u_long nonBlocking = 0;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
}

}  // namespace

base::Result<std::size_t> StreamSocket::read(std::span<std::byte> buffer) {
  const int n = ::recv(socket_, reinterpret_cast<char*>(buffer.data()), int(std::min(buffer.size(), kMaxCallBytes)), 0);
  if (n == SOCKET_ERROR) return socketError("read");
  // Zero means the peer has finished sending, so a caller must take it as the end of the stream,
  // not as an error.
  return std::size_t(n);
}

base::Status StreamSocket::writeAll(std::span<const std::byte> data) {
  while (!data.empty()) {
    // One send may take less than it was offered, so the loop goes on with the rest. For 3 GiB the
    // first call is offered 2147483647 bytes; if it takes them all, 1073741825 remain.
    const int n =
        ::send(socket_, reinterpret_cast<const char*>(data.data()), int(std::min(data.size(), kMaxCallBytes)), 0);
    if (n == SOCKET_ERROR) return socketError("write");
    data = data.subspan(std::size_t(n));
  }
  return base::Status::success();
}

void StreamSocket::shutdownWrite() { ::shutdown(socket_, SD_SEND); }

void StreamSocket::shutdown() {
  ::shutdown(socket_, SD_BOTH);
  // A call already blocked in recv() or send() is not woken by the shutdown
  // itself; later calls fail because of it.
  ::CancelIoEx(reinterpret_cast<HANDLE>(socket_), nullptr);
}

base::Result<LoopbackRendezvous> LoopbackRendezvous::open() {
  auto listener = loopbackSocket();
  if (!listener) return listener.error();
  if (::listen(listener->native(), 4) != 0) return socketError("listen");
  auto port = localPort(listener->native());
  if (!port) return port.error();
  // Manual reset keeps the event set once shutdown() has fired it, so later accept() calls fail
  // too, not just the one waiting now.
  windows::Handle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopped) return windows::systemError("create event");
  LoopbackRendezvous rendezvous(std::move(*listener), *port);
  rendezvous.stopped_ = std::shared_ptr<void>(stopped.release(), ::CloseHandle);
  return rendezvous;
}

base::Result<NativeSocket> LoopbackRendezvous::openConnectingSocket() {
  // Bound before it connects, so its port identifies it to accept().
  auto s = loopbackSocket();
  if (!s) return s.error();
  auto port = localPort(s->native());
  if (!port) return port.error();
  // Each call replaces the expected port, so a connection from a socket opened earlier no longer
  // matches if it hasn't been accepted yet.
  std::atomic_ref(expectedPeerPort_).store(*port);
  return s->release();
}

base::Result<StreamSocket> LoopbackRendezvous::accept() {
  windows::Handle ready(::WSACreateEvent());
  if (!ready || ::WSAEventSelect(listener_.native(), ready.get(), FD_ACCEPT) != 0) return socketError("accept");
  const std::array<HANDLE, 2> waits{stopped_.get(), ready.get()};
  for (;;) {
    // Checked on every round, as the wait below doesn't tell which event ended it, and a stop must
    // win over further connections.
    if (::WaitForSingleObject(stopped_.get(), 0) == WAIT_OBJECT_0) return socketError("accept", WSAESHUTDOWN);
    sockaddr_in peer{};
    int length = sizeof peer;
    // Reset before the attempt, so a connection that comes after it sets the event again.
    ::WSAResetEvent(ready.get());
    StreamSocket s(::accept(listener_.native(), reinterpret_cast<sockaddr*>(&peer), &length));
    if (!s) {
      const int code = ::WSAGetLastError();
      // WSAEventSelect made the listener non-blocking, so an empty queue shows up here and the
      // waiting is done on the two events.
      if (code == WSAEWOULDBLOCK) {
        if (::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, INFINITE) == WAIT_FAILED) {
          return windows::systemError("accept");
        }
        continue;
      }
      if (code == WSAECONNRESET) continue;  // the peer gave up before we took it
      return socketError("accept", code);
    }
    makeBlocking(s.native());
    const std::uint16_t expected = std::atomic_ref(expectedPeerPort_).load();
    if (fromSockaddr(peer) == base::Ipv4Endpoint{base::Ipv4Address(127, 0, 0, 1), expected} && expected != 0) return s;
  }
}

base::Result<StreamSocket> LoopbackRendezvous::tryAccept() {
  for (;;) {
    // The zero timeout makes this a mere look at the queue, so accept() is not entered on a
    // blocking listener with nothing pending. A failed poll is also reported as would-block.
    WSAPOLLFD p{listener_.native(), POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return base::wouldBlockError();
    sockaddr_in peer{};
    int length = sizeof peer;
    StreamSocket s(::accept(listener_.native(), reinterpret_cast<sockaddr*>(&peer), &length));
    if (!s) {
      const int code = ::WSAGetLastError();
      if (code == WSAECONNRESET) continue;  // the peer gave up before we took it
      if (code == WSAEWOULDBLOCK) return base::wouldBlockError();
      return socketError("accept", code);
    }
    makeBlocking(s.native());
    const std::uint16_t expected = std::atomic_ref(expectedPeerPort_).load();
    if (fromSockaddr(peer) == base::Ipv4Endpoint{base::Ipv4Address(127, 0, 0, 1), expected} && expected != 0) return s;
  }
}

void LoopbackRendezvous::shutdown() {
  // Wakes accept() alone; tryAccept() doesn't look at this event.
  if (stopped_) ::SetEvent(stopped_.get());
}

void closeSocket(NativeSocket s) { ::closesocket(s); }

std::string socketErrorText(long code) { return windows::socketErrorText(int(code)); }

std::unique_ptr<base::StreamConnection> adoptStream(StreamSocket socket) {
  // release() gives up ownership first, so the socket has a single owner, the new stream.
  return std::make_unique<HostStream<windows::HostSocket>>(windows::SocketHandle(SOCKET(socket.release())), false);
}

}  // namespace halvirvpn::platform
