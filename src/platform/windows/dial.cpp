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
#include "platform/windows/system_error.h"
#include "platform/windows/winsock.h"

namespace halvirvpn::platform {
namespace {

using base::Clock;
using windows::Handle;
using windows::SocketHandle;

// Most bytes one overlapped call moves.
constexpr std::size_t kMaxCallBytes = INT_MAX;

base::Error socketError(int code) { return base::Error(windows::socketErrorText(code), windows::socketErrorKind(code)); }

// Milliseconds to wait until `deadline`, rounded up so a wait never ends just
// short of it; INFINITE without a deadline.
DWORD waitMillis(const base::Deadline& deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return DWORD(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

Handle manualResetEvent() { return Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

template <typename Query>
base::Ipv4Endpoint endpointOf(SOCKET s, Query query) {
  sockaddr_in sa{};
  int length = sizeof sa;
  if (query(s, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return {};
  return fromSockaddr(sa);
}

// A connected socket with read and write deadlines. Each direction has one
// overlapped call at a time, waited for beside the socket's close event, so a
// deadline or close() ends it at once; the socket itself goes only with the
// object, when no call can be using it any more.
class HostSocket {
 public:
  HostSocket(SocketHandle s, bool datagrams)
      : socket_(std::move(s)),
        datagrams_(datagrams),
        local_(endpointOf(socket_.get(), ::getsockname)),
        remote_(endpointOf(socket_.get(), ::getpeername)) {}

  bool closed() const { return ::WaitForSingleObject(closed_.get(), 0) == WAIT_OBJECT_0; }

  // 0 bytes on a closed socket is the close. A longer datagram is cut to the buffer.
  base::Result<std::size_t> receive(std::span<std::byte> buffer) {
    auto n = transfer(true, buffer, readDeadline, received_);
    if (n && *n == 0 && closed()) return base::closedError();
    return n;
  }

  // Sends all of `data` (a stream) or one datagram.
  base::Status send(std::span<const std::byte> data, bool stream) {
    do {
      // The call only reads from the buffer.
      std::span<std::byte> bytes(const_cast<std::byte*>(data.data()), data.size());
      auto n = transfer(false, bytes, writeDeadline, sent_);
      if (!n) return n.error();
      if (!stream) break;
      data = data.subspan(*n);
    } while (!data.empty());
    return base::Status::success();
  }

  base::Status closeWrite() {
    if (closed()) return base::closedError();
    if (::shutdown(socket_.get(), SD_SEND) != 0) return socketError(::WSAGetLastError());
    return base::Status::success();
  }

  // After abort() the socket stays as it is: a FIN now would go out before
  // the reset that its close sends.
  void close() {
    if (closed()) return;
    ::SetEvent(closed_.get());
    ::shutdown(socket_.get(), SD_BOTH);
  }

  // With a zero linger the socket's close sends a reset instead of a FIN; the
  // close event wakes every waiting call, and the socket closes with the object.
  void abort() {
    if (closed()) return;
    const LINGER hard{1, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    ::SetEvent(closed_.get());
  }

  base::Ipv4Endpoint localEndpoint() const { return local_; }
  base::Ipv4Endpoint remoteEndpoint() const { return remote_; }

  SharedDeadline readDeadline, writeDeadline;

 private:
  // One overlapped receive or send, waited for until it completes, the
  // deadline passes or the socket is closed.
  base::Result<std::size_t> transfer(bool receiving, std::span<std::byte> data, const SharedDeadline& deadline,
                                     const Handle& done) {
    if (closed()) return base::closedError();
    if (!done || !closed_) return windows::systemError("create event", ERROR_NOT_ENOUGH_MEMORY);
    ::ResetEvent(done.get());
    WSAOVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    WSABUF buffer{ULONG(std::min(data.size(), kMaxCallBytes)), reinterpret_cast<char*>(data.data())};
    DWORD flags = 0;
    const int started = receiving ? ::WSARecv(socket_.get(), &buffer, 1, nullptr, &flags, &overlapped, nullptr)
                                  : ::WSASend(socket_.get(), &buffer, 1, nullptr, 0, &overlapped, nullptr);
    if (started != 0 && ::WSAGetLastError() != WSA_IO_PENDING) return failure(::WSAGetLastError(), data.size());

    std::optional<base::Error> ended;  // why the call is given up
    if (started != 0) {
      const std::array<HANDLE, 2> waits{done.get(), closed_.get()};
      for (;;) {
        const auto until = deadline.get();
        if (until && Clock::now() >= *until) {
          ended = base::timeoutError();
          break;
        }
        // A timeout only means the deadline is looked at again: it may have moved.
        const DWORD woken = ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, waitMillis(until));
        if (woken == WAIT_OBJECT_0) break;
        if (woken == WAIT_OBJECT_0 + 1) {
          ended = base::closedError();
          break;
        }
        if (woken == WAIT_FAILED) {
          ended = windows::systemError("wait for socket");
          break;
        }
      }
      if (ended) ::CancelIoEx(reinterpret_cast<HANDLE>(socket_.get()), &overlapped);
    }
    // Waits for a cancelled call to end, so the buffer is ours again; a call
    // that completed all the same keeps its bytes.
    DWORD moved = 0;
    if (::WSAGetOverlappedResult(socket_.get(), &overlapped, &moved, TRUE, &flags)) return std::size_t(moved);
    const int code = ::WSAGetLastError();
    if (ended && code == WSA_OPERATION_ABORTED) return *ended;
    return failure(code, data.size());
  }

  base::Result<std::size_t> failure(int code, std::size_t room) const {
    if (code == WSAEMSGSIZE && datagrams_) return room;  // the datagram was cut to the buffer
    // An ICMP port unreachable for an earlier datagram: the peer refused it.
    if (code == WSAECONNRESET && datagrams_) return socketError(WSAECONNREFUSED);
    return socketError(code);
  }

  SocketHandle socket_;
  const bool datagrams_;
  Handle closed_ = manualResetEvent();
  Handle received_ = manualResetEvent(), sent_ = manualResetEvent();
  const base::Ipv4Endpoint local_, remote_;
};

// Connects `s`, which is non-blocking while it connects; cancelling the
// context ends the wait at once.
base::Status connectWithin(const base::ContextPtr& ctx, SOCKET s, base::Ipv4Endpoint remote,
                           Clock::time_point deadline) {
  Handle ready(::WSACreateEvent());
  Handle canceled = manualResetEvent();
  if (!ready || !canceled) return windows::systemError("create event");
  if (::WSAEventSelect(s, ready.get(), FD_CONNECT) != 0) return socketError(::WSAGetLastError());
  const ContextCallback onCancel(ctx, [event = canceled.get()] { ::SetEvent(event); });

  const sockaddr_in sa = toSockaddr(remote);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return socketError(::WSAGetLastError());
    const std::array<HANDLE, 2> waits{canceled.get(), ready.get()};
    for (;;) {
      if (Clock::now() >= deadline) return base::timeoutError();
      const DWORD woken = ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, waitMillis(deadline));
      if (woken == WAIT_OBJECT_0) return base::canceledError();
      if (woken == WAIT_FAILED) return windows::systemError("wait for connection");
      if (woken != WAIT_OBJECT_0 + 1) continue;
      WSANETWORKEVENTS events{};
      if (::WSAEnumNetworkEvents(s, ready.get(), &events) != 0) return socketError(::WSAGetLastError());
      if ((events.lNetworkEvents & FD_CONNECT) == 0) continue;
      if (const int code = events.iErrorCode[FD_CONNECT_BIT]; code != 0) return socketError(code);
      break;
    }
  }
  ::WSAEventSelect(s, nullptr, 0);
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
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return socketError(::WSAGetLastError());
  }
  return std::unique_ptr<base::DatagramConnection>(std::make_unique<HostDatagrams<HostSocket>>(std::move(s), true));
}

}  // namespace halvirvpn::platform
