/*
 * Opens outgoing TCP and UDP connections over Winsock and wraps each connected socket as a host
 * connection. For TCP, the context and timeout become one deadline, the connect runs non-blocking
 * against it and a cancel event, and the socket is set back to blocking before it is wrapped. UDP
 * has no handshake to wait for, so the context is checked only at the start.
 */
#include "platform/dial.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

#include "platform/context_callback.h"
#include "platform/host_connection.h"
#include "platform/ipv4_sockaddr.h"
#include "platform/windows/handle.h"
#include "platform/windows/host_socket.h"
#include "platform/windows/system_error.h"
#include "platform/windows/winsock.h"

namespace halvirvpn::platform {
namespace {

using base::Clock;
using windows::Handle;
using windows::HostSocket;
using windows::manualResetEvent;
using windows::SocketHandle;
using windows::waitMillis;

base::Error socketError(int code) { return base::Error(windows::socketErrorText(code), windows::socketErrorKind(code)); }

// Connects `s`, which is non-blocking while it connects; cancelling the
// context ends the wait at once.
base::Status connectWithin(const base::ContextPtr& ctx, SOCKET s, base::Ipv4Endpoint remote,
                           Clock::time_point deadline) {
  Handle ready(::WSACreateEvent());
  Handle canceled = manualResetEvent();
  if (!ready || !canceled) return windows::systemError("create event");
  // This also makes the socket non-blocking, so connect() below returns at once and its outcome
  // arrives through the event.
  if (::WSAEventSelect(s, ready.get(), FD_CONNECT) != 0) return socketError(::WSAGetLastError());
  // Declared after the event it sets, so it is destroyed before that event's handle is closed.
  const ContextCallback onCancel(ctx, [event = canceled.get()] { ::SetEvent(event); });

  const sockaddr_in sa = toSockaddr(remote);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return socketError(::WSAGetLastError());
    // When both are signalled, the lowest index is reported, so a cancellation wins over a
    // finished connect.
    const std::array<HANDLE, 2> waits{canceled.get(), ready.get()};
    for (;;) {
      // A wait that times out reaches the `continue` below and ends here, on the clock; waking
      // early merely waits again.
      if (Clock::now() >= deadline) return base::timeoutError();
      const DWORD woken = ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, waitMillis(deadline));
      if (woken == WAIT_OBJECT_0) return base::canceledError();
      if (woken == WAIT_FAILED) return windows::systemError("wait for connection");
      if (woken != WAIT_OBJECT_0 + 1) continue;
      WSANETWORKEVENTS events{};
      // Fetches the outcome and resets the event in one call. The event is manual-reset, so left
      // set it would make later waits return at once.
      if (::WSAEnumNetworkEvents(s, ready.get(), &events) != 0) return socketError(::WSAGetLastError());
      if ((events.lNetworkEvents & FD_CONNECT) == 0) continue;
      if (const int code = events.iErrorCode[FD_CONNECT_BIT]; code != 0) return socketError(code);
      break;
    }
  }
  ::WSAEventSelect(s, nullptr, 0);
  // Blocking mode can return only after the event selection is cleared; while one is active,
  // Winsock refuses this call.
  u_long nonBlocking = 0;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return socketError(::WSAGetLastError());
  return base::Status::success();
}

}  // namespace

base::Result<std::unique_ptr<base::StreamConnection>> dialTcp(const base::ContextPtr& ctx, base::Ipv4Endpoint remote,
                                                              std::chrono::milliseconds timeout) {
  HALVIRVPN_TRY(contextError(ctx));
  const Clock::time_point deadline = dialDeadline(ctx, timeout);

  HALVIRVPN_TRY(windows::startWinsock());
  SocketHandle s(windows::openSocket(SOCK_STREAM, IPPROTO_TCP));
  if (!s) return socketError(::WSAGetLastError());
  HALVIRVPN_TRY(connectWithin(ctx, s.get(), remote, deadline));
  // What a relay is handed goes out as it comes; the sender already chose
  // its segment sizes.
  const BOOL noDelay = TRUE;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  return std::unique_ptr<base::StreamConnection>(std::make_unique<HostStream<HostSocket>>(std::move(s), false));
}

base::Result<std::unique_ptr<base::DatagramConnection>> dialUdp(const base::ContextPtr& ctx,
                                                                base::Ipv4Endpoint remote) {
  HALVIRVPN_TRY(contextError(ctx));
  HALVIRVPN_TRY(windows::startWinsock());
  SocketHandle s(windows::openSocket(SOCK_DGRAM, IPPROTO_UDP));
  if (!s) return socketError(::WSAGetLastError());
  const sockaddr_in sa = toSockaddr(remote);
  // Sends nothing: it fixes the peer, so that sends need no address and datagrams from other
  // addresses are not delivered.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return socketError(::WSAGetLastError());
  }
  return std::unique_ptr<base::DatagramConnection>(std::make_unique<HostDatagrams<HostSocket>>(std::move(s), true));
}

}  // namespace halvirvpn::platform
