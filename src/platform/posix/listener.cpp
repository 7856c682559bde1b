/*
 * Opens a listening TCP socket and hands out its connections. The socket is non-blocking, so
 * tryAccept() answers with a would-block error when the queue is empty, and the caller has to try
 * again later. Accepted connections are wrapped in the same HostStream type as dialled ones.
 */
#include "platform/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/ipv4_sockaddr.h"
#include "platform/posix/host_socket.h"
#include "platform/posix/system_error.h"

namespace halvirvpn::platform {
namespace {

constexpr int kBacklog = 128;

}  // namespace

base::Result<TcpListener> TcpListener::open(base::Ipv4Endpoint local) {
  StreamSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return posix::systemError("socket");
  // A restarted proxy takes its port back while old connections linger.
  const int one = 1;
  ::setsockopt(s.native(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = toSockaddr(local);
  if (::bind(s.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return posix::systemError("bind");
  }
  if (::listen(s.native(), kBacklog) != 0) return posix::systemError("listen");
  // With port 0 in `local` the system picks a free port, so the bound address is asked for, not
  // copied.
  const base::Ipv4Endpoint bound = posix::endpointOf(s.native(), ::getsockname);
  return TcpListener(std::move(s), bound);
}

base::Result<std::unique_ptr<base::StreamConnection>> TcpListener::tryAccept() {
  for (;;) {
    // Accepted sockets do not inherit the listener's non-blocking mode on Linux, so it is
    // requested again.
    posix::FileDescriptor fd(::accept4(socket_.native(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      // ECONNABORTED concerns one client that left while queued; the next may be fine.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (posix::wouldBlock(errno)) return base::wouldBlockError();
      return posix::systemError("accept");
    }
    // Relayed bytes go out as they come; the client chose its segment sizes.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::unique_ptr<base::StreamConnection>(std::make_unique<HostStream<posix::HostSocket>>(std::move(fd)));
  }
}

}  // namespace halvirvpn::platform
