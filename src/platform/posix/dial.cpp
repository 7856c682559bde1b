/*
 * Opens outgoing TCP and UDP connections on non-blocking sockets. A FileDescriptor owns each
 * socket, so an early return closes it, until a HostStream or HostDatagrams takes it over. A TCP
 * dial starts the connect and then waits in poll() for its outcome, the deadline or a
 * cancellation; a UDP dial has nothing to wait for.
 */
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
#include "platform/posix/host_socket.h"
#include "platform/posix/system_error.h"

namespace halvirvpn::platform {
namespace {

using base::Clock;
using posix::FileDescriptor;
using posix::HostSocket;
using posix::pollTimeout;
using posix::socketError;

// Waits for a non-blocking connect to finish. Cancelling the context shuts
// the socket down, which ends the wait at once.
base::Status awaitConnect(const base::ContextPtr& ctx, int fd, Clock::time_point deadline) {
  std::atomic<bool> canceled{false};
  const ContextCallback onCancel(ctx, [&] {
    // Set before the shutdown, so a poll() that the shutdown wakes finds the flag and reports the
    // cancellation, not a socket error.
    canceled.store(true);
    ::shutdown(fd, SHUT_RDWR);
  });

  for (;;) {
    if (canceled.load()) return base::canceledError();
    if (Clock::now() >= deadline) return base::timeoutError();
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n < 0 && errno != EINTR) return socketError(errno);
    // A timeout or EINTR goes round again: the checks at the top decide, and the time left is
    // worked out afresh.
    if (n <= 0) continue;
    if (canceled.load()) return base::canceledError();
    // Being writable only means that the connect has ended. SO_ERROR tells how: 0 when connected,
    // otherwise a code such as ECONNREFUSED.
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
    // EINPROGRESS is the usual answer here, and after EINTR the connect also goes on in the
    // background, so both wait for the outcome.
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
  // This sends nothing: it fixes the peer for send() and recv(), so success does not show that the
  // remote is there.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return socketError(errno);
  return std::unique_ptr<base::DatagramConnection>(std::make_unique<HostDatagrams<HostSocket>>(std::move(fd)));
}

}  // namespace halvirvpn::platform
