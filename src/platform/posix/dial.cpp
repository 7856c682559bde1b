#include "platform/dial.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "platform/context_callback.h"
#include "platform/host_connection.h"
#include "platform/ipv4_sockaddr.h"
#include "platform/posix/fd.h"
#include "platform/posix/system_error.h"

namespace halvirvpn::platform {
namespace {

using base::Clock;
using posix::FileDescriptor;

base::Error socketError(int code) { return base::Error(posix::errnoText(code), posix::errnoKind(code)); }

bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

template <typename Query>
base::Ipv4Endpoint endpointOf(int fd, Query query) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (query(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return {};
  return fromSockaddr(sa);
}

// Milliseconds for poll() until `deadline`, rounded up so a wait never ends
// just short of it; -1 without a deadline.
int pollTimeout(const base::Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return int(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// A connected non-blocking socket with read and write deadlines. close()
// shuts the socket down, which wakes every poll on it; the descriptor itself
// goes only with the object, when no call can be using it any more.
class HostSocket {
 public:
  explicit HostSocket(FileDescriptor fd)
      : fd_(std::move(fd)), local_(endpointOf(fd_.get(), ::getsockname)), remote_(endpointOf(fd_.get(), ::getpeername)) {}

  int fd() const { return fd_.get(); }
  bool closed() const { return closed_.load(); }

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

 private:
  base::Status waitFor(short events, const SharedDeadline& deadline) {
    for (;;) {
      if (closed()) return base::closedError();
      const auto until = deadline.get();
      if (until && Clock::now() >= *until) return base::timeoutError();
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

// Waits for a non-blocking connect to finish. Cancelling the context shuts
// the socket down, which ends the wait at once.
base::Status awaitConnect(const base::ContextPtr& ctx, int fd, Clock::time_point deadline) {
  std::atomic<bool> canceled{false};
  const ContextCallback onCancel(ctx, [&] {
    canceled.store(true);
    ::shutdown(fd, SHUT_RDWR);
  });

  for (;;) {
    if (canceled.load()) return base::canceledError();
    if (Clock::now() >= deadline) return base::timeoutError();
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n < 0 && errno != EINTR) return socketError(errno);
    if (n <= 0) continue;
    if (canceled.load()) return base::canceledError();
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return socketError(errno);
    if (error != 0) return socketError(error);
    return base::Status::success();
  }
}

}  // namespace

base::Result<std::unique_ptr<base::StreamConnection>> dialTcp(const base::ContextPtr& ctx, base::Ipv4Endpoint remote,
                                                              std::chrono::milliseconds timeout) {
  HALVIRVPN_TRY(contextError(ctx));
  const Clock::time_point deadline = dialDeadline(ctx, timeout);

  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return socketError(errno);
  const sockaddr_in sa = toSockaddr(remote);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return socketError(errno);
    HALVIRVPN_TRY(awaitConnect(ctx, fd.get(), deadline));
  }
  // What a relay is handed goes out as it comes; the sender already chose
  // its segment sizes.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<base::StreamConnection>(std::make_unique<HostStream<HostSocket>>(std::move(fd)));
}

base::Result<std::unique_ptr<base::DatagramConnection>> dialUdp(const base::ContextPtr& ctx,
                                                                base::Ipv4Endpoint remote) {
  HALVIRVPN_TRY(contextError(ctx));
  FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return socketError(errno);
  const sockaddr_in sa = toSockaddr(remote);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return socketError(errno);
  return std::unique_ptr<base::DatagramConnection>(std::make_unique<HostDatagrams<HostSocket>>(std::move(fd)));
}

}  // namespace halvirvpn::platform
