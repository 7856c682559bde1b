// The host's connected TCP and UDP sockets as dial.h hands them out (and the
// loopback end of socket.h), shared by the dials and the adopted sockets.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>

#include "platform/host_connection.h"
#include "platform/ipv4_sockaddr.h"
#include "platform/posix/fd.h"
#include "platform/posix/system_error.h"

namespace halvirvpn::platform::posix {

inline base::Error socketError(int code) { return base::Error(posix::errnoText(code), posix::errnoKind(code)); }

inline bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

template <typename Query>
base::Ipv4Endpoint endpointOf(int fd, Query query) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (query(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return {};
  return fromSockaddr(sa);
}

// Milliseconds for poll() until `deadline`, rounded up so a wait never ends
// just short of it; -1 without a deadline.
inline int pollTimeout(const base::Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
  return int(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// A connected non-blocking socket with read and write deadlines, or driven
// by a watcher through tryReceive and trySend. close() shuts the socket down,
// which wakes every poll on it; the descriptor itself goes only with the
// object, when no call can be using it any more.
class HostSocket {
 public:
  explicit HostSocket(FileDescriptor fd)
      : fd_(std::move(fd)), local_(endpointOf(fd_.get(), ::getsockname)), remote_(endpointOf(fd_.get(), ::getpeername)) {}
  ~HostSocket() { readiness.onReady(native(), nullptr); }

  int fd() const { return fd_.get(); }
  NativeSocket native() const { return fd_.get(); }
  bool closed() const { return closed_.load(); }

  base::Status watchWith(SocketWatcher& watcher) {
    readiness.attach(watcher);
    return base::Status::success();
  }
  base::Status stopWatching() {
    readiness.detach(native());
    return base::Status::success();
  }

  // One receive or send that never waits; one that would arms the watcher.
  base::Result<std::size_t> tryReceive(std::span<std::byte> buffer) {
    for (;;) {
      if (closed()) return base::closedError();
      const ssize_t n = ::recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return std::size_t(n);
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) return socketError(errno);
      readiness.arm(SocketWatcher::kReadable);
      return base::wouldBlockError();
    }
  }
  base::Result<std::size_t> trySend(std::span<const std::byte> data) {
    for (;;) {
      if (closed()) return base::closedError();
      const ssize_t n = ::send(fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return std::size_t(n);
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) return socketError(errno);
      readiness.arm(SocketWatcher::kWritable);
      return base::wouldBlockError();
    }
  }

  // Receives once something is there; 0 bytes on a closed socket is the
  // close. recv() without MSG_TRUNC cuts a longer datagram to the buffer.
  base::Result<std::size_t> receive(std::span<std::byte> buffer) {
    for (;;) {
      if (closed()) return base::closedError();
      const ssize_t n = ::recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) {
        if (n == 0 && closed()) return base::closedError();
        return std::size_t(n);
      }
      if (!wouldBlock(errno)) return socketError(errno);
      HALVIRVPN_TRY(waitFor(POLLIN, readDeadline));
    }
  }

  // Sends all of `data` (a stream) or one datagram.
  base::Status send(std::span<const std::byte> data, bool stream) {
    do {
      if (closed()) return base::closedError();
      const ssize_t n = ::send(fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        if (!stream) return base::Status::success();
        data = data.subspan(std::size_t(n));
        continue;
      }
      if (!wouldBlock(errno)) return socketError(errno);
      HALVIRVPN_TRY(waitFor(POLLOUT, writeDeadline));
    } while (!data.empty());
    return base::Status::success();
  }

  base::Status closeWrite() {
    if (closed()) return base::closedError();
    if (::shutdown(fd(), SHUT_WR) != 0) return socketError(errno);
    return base::Status::success();
  }

  void close() {
    if (!closed_.exchange(true)) ::shutdown(fd(), SHUT_RDWR);
  }

  // Disconnecting a TCP socket (connect to AF_UNSPEC) sends a reset at once
  // and wakes every poll on it, where shutdown() would send a FIN.
  void abort() {
    if (closed_.exchange(true)) return;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (::connect(fd(), &unspecified, sizeof unspecified) != 0) ::shutdown(fd(), SHUT_RDWR);
  }

  base::Ipv4Endpoint localEndpoint() const { return local_; }
  base::Ipv4Endpoint remoteEndpoint() const { return remote_; }

  SharedDeadline readDeadline, writeDeadline;
  SocketReadiness readiness;

 private:
  base::Status waitFor(short events, const SharedDeadline& deadline) {
    for (;;) {
      if (closed()) return base::closedError();
      const auto until = deadline.get();
      if (until && base::Clock::now() >= *until) return base::timeoutError();
      pollfd p{fd(), events, 0};
      const int n = ::poll(&p, 1, pollTimeout(until));
      if (n > 0) return base::Status::success();
      if (n < 0 && errno != EINTR) return socketError(errno);
    }
  }

  FileDescriptor fd_;
  std::atomic<bool> closed_{false};
  const base::Ipv4Endpoint local_, remote_;
};

}  // namespace halvirvpn::platform::posix
