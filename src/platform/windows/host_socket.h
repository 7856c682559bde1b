// The host's connected TCP and UDP sockets as dial.h hands them out (and the
// loopback end of socket.h), shared by the dials and the adopted sockets.
#pragma once

#include <winsock2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <optional>

#include "platform/host_connection.h"
#include "platform/ipv4_sockaddr.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/winsock.h"

namespace halvirvpn::platform::windows {

// Most bytes one call moves.
inline constexpr std::size_t kMaxCallBytes = INT_MAX;

inline base::Error hostSocketError(int code) { return base::Error(socketErrorText(code), socketErrorKind(code)); }

// Milliseconds to wait until `deadline`, rounded up so a wait never ends just
// short of it; INFINITE without a deadline.
inline DWORD waitMillis(const base::Deadline& deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
  return DWORD(std::clamp<decltype(left)>(left, 0, INFINITE - 1));
}

inline Handle manualResetEvent() { return Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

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
//
// Attached to a watcher, the socket turns non-blocking and is used through
// tryReceive and trySend only: an overlapped call would not wait any more.
// Detached (stopWatching), it blocks again.
class HostSocket {
 public:
  HostSocket(SocketHandle s, bool datagrams)
      : socket_(std::move(s)),
        datagrams_(datagrams),
        local_(endpointOf(socket_.get(), ::getsockname)),
        remote_(endpointOf(socket_.get(), ::getpeername)) {}

  ~HostSocket() { readiness.onReady(native(), nullptr); }

  NativeSocket native() const { return NativeSocket(socket_.get()); }
  // A flag beside the close event: asking the event would cost a system
  // call on every non-blocking receive and send.
  bool closed() const { return closed_.load(); }

  base::Status watchWith(SocketWatcher& watcher) {
    u_long nonBlocking = 1;
    if (::ioctlsocket(socket_.get(), FIONBIO, &nonBlocking) != 0) return hostSocketError(::WSAGetLastError());
    readiness.attach(watcher);
    return base::Status::success();
  }
  base::Status stopWatching() {
    readiness.detach(native());
    u_long nonBlocking = 0;
    if (::ioctlsocket(socket_.get(), FIONBIO, &nonBlocking) != 0) return hostSocketError(::WSAGetLastError());
    return base::Status::success();
  }

  // One receive or send that never waits; one that would arms the watcher.
  base::Result<std::size_t> tryReceive(std::span<std::byte> buffer) {
    if (closed()) return base::closedError();
    const int size = int(std::min(buffer.size(), kMaxCallBytes));
    const int n = ::recv(socket_.get(), reinterpret_cast<char*>(buffer.data()), size, 0);
    if (n >= 0) return std::size_t(n);
    return wouldBlockOr(::WSAGetLastError(), SocketWatcher::kReadable, buffer.size());
  }
  base::Result<std::size_t> trySend(std::span<const std::byte> data) {
    if (closed()) return base::closedError();
    const int size = int(std::min(data.size(), kMaxCallBytes));
    const int n = ::send(socket_.get(), reinterpret_cast<const char*>(data.data()), size, 0);
    if (n >= 0) return std::size_t(n);
    return wouldBlockOr(::WSAGetLastError(), SocketWatcher::kWritable, data.size());
  }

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
    if (::shutdown(socket_.get(), SD_SEND) != 0) return hostSocketError(::WSAGetLastError());
    return base::Status::success();
  }

  // After abort() the socket stays as it is: a FIN now would go out before
  // the reset that its close sends.
  void close() {
    if (closed_.exchange(true)) return;
    ::SetEvent(closeEvent_.get());
    ::shutdown(socket_.get(), SD_BOTH);
  }

  // With a zero linger the socket's close sends a reset instead of a FIN; the
  // close event wakes every waiting call, and the socket closes with the object.
  void abort() {
    if (closed_.exchange(true)) return;
    const LINGER hard{1, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    ::SetEvent(closeEvent_.get());
  }

  base::Ipv4Endpoint localEndpoint() const { return local_; }
  base::Ipv4Endpoint remoteEndpoint() const { return remote_; }

  SharedDeadline readDeadline, writeDeadline;
  SocketReadiness readiness;

 private:
  base::Result<std::size_t> wouldBlockOr(int code, unsigned interest, std::size_t room) {
    if (code != WSAEWOULDBLOCK) return failure(code, room);
    readiness.arm(interest);
    return base::wouldBlockError();
  }

  // One overlapped receive or send, waited for until it completes, the
  // deadline passes or the socket is closed.
  base::Result<std::size_t> transfer(bool receiving, std::span<std::byte> data, const SharedDeadline& deadline,
                                     Handle& done) {
    if (closed()) return base::closedError();
    // Made at a direction's first blocking call: a watched socket never needs one.
    if (!done) done = manualResetEvent();
    if (!done || !closeEvent_) return systemError("create event", ERROR_NOT_ENOUGH_MEMORY);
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
      const std::array<HANDLE, 2> waits{done.get(), closeEvent_.get()};
      for (;;) {
        const auto until = deadline.get();
        if (until && base::Clock::now() >= *until) {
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
          ended = systemError("wait for socket");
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
    if (code == WSAECONNRESET && datagrams_) return hostSocketError(WSAECONNREFUSED);
    return hostSocketError(code);
  }

  SocketHandle socket_;
  const bool datagrams_;
  std::atomic<bool> closed_{false};
  Handle closeEvent_ = manualResetEvent();
  Handle received_, sent_;  // one event per direction's blocking call
  const base::Ipv4Endpoint local_, remote_;
};

}  // namespace halvirvpn::platform::windows
