/*
 * Gives blocking reads and writes on TCP sockets, and a loopback listener that accepts a
 * connection only if it comes from one expected port. openConnectingSocket() binds a socket,
 * records its port and hands it out to be connected; accept() waits and leaves the matching to
 * tryAccept(), which drops connections from other ports. The recorded port is stored and loaded
 * through std::atomic_ref, so connecting and accepting may run on different threads.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform/ipv4_sockaddr.h"
#include "platform/posix/host_socket.h"
#include "platform/posix/system_error.h"

namespace halvirvpn::platform {
namespace {

sockaddr_in loopbackAddress(std::uint16_t port) { return toSockaddr({base::Ipv4Address(127, 0, 0, 1), port}); }

base::Result<std::uint16_t> localPort(NativeSocket s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return posix::systemError("getsockname");
  return ntohs(address.sin_port);
}

}  // namespace

base::Result<std::size_t> StreamSocket::read(std::span<std::byte> buffer) {
  for (;;) {
    ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    // Zero is passed on as success: the peer has finished sending, or the buffer was empty.
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return posix::systemError("read");
  }
}

base::Status StreamSocket::writeAll(std::span<const std::byte> data) {
  while (!data.empty()) {
    // No SIGPIPE when the peer has gone: the error is enough.
    ssize_t n = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posix::systemError("write");
    }
    // send() may take only part of the data: if it takes 600 of 1000 bytes, the next pass offers
    // the remaining 400.
    data = data.subspan(std::size_t(n));
  }
  return base::Status::success();
}

void StreamSocket::shutdownWrite() { ::shutdown(socket_, SHUT_WR); }
void StreamSocket::shutdown() { ::shutdown(socket_, SHUT_RDWR); }

base::Result<LoopbackRendezvous> LoopbackRendezvous::open() {
  StreamSocket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return posix::systemError("socket");
  // Port 0 lets the kernel pick a free port, which localPort() can learn only after bind().
  auto address = loopbackAddress(0);
  if (::bind(listener.native(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return posix::systemError("bind");
  if (::listen(listener.native(), 4) != 0) return posix::systemError("listen");
  auto port = localPort(listener.native());
  if (!port) return port.error();
  return LoopbackRendezvous(std::move(listener), *port);
}

base::Result<NativeSocket> LoopbackRendezvous::openConnectingSocket() {
  StreamSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return posix::systemError("socket");
  // Bound before it connects, so its port identifies it to accept().
  auto address = loopbackAddress(0);
  if (::bind(s.native(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return posix::systemError("bind");
  auto port = localPort(s.native());
  if (!port) return port.error();
  // Stored before the socket is handed out, so the port is known before a connection from it can
  // arrive. A second call replaces it, and the earlier socket then no longer matches.
  std::atomic_ref(expectedPeerPort_).store(*port);
  return s.release();
}

base::Result<StreamSocket> LoopbackRendezvous::accept() {
  for (;;) {
    pollfd p{listener_.native(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return posix::systemError("accept");
    auto accepted = tryAccept();
    // Would-block here means that what woke the poll was turned away or had already gone, so the
    // wait starts over.
    if (accepted || !base::wouldBlock(accepted.error())) return accepted;
  }
}

base::Result<StreamSocket> LoopbackRendezvous::tryAccept() {
  for (;;) {
    pollfd p{listener_.native(), POLLIN, 0};
    // The listener is a blocking socket; this poll with no timeout keeps accept4 from waiting when
    // nothing is queued.
    if (::poll(&p, 1, 0) <= 0) return base::wouldBlockError();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    StreamSocket s(::accept4(listener_.native(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
    if (!s) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return posix::systemError("accept");
    }
    std::uint16_t expected = std::atomic_ref(expectedPeerPort_).load();
    // Zero means no connecting socket has been opened yet, so nothing matches. A connection that
    // fails the test is dropped at the end of this pass, and the next one in the queue gets its
    // turn.
    if (peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && expected != 0 && ntohs(peer.sin_port) == expected) return s;
  }
}

// On Linux this also ends a wait in accept(): poll returns, and accept4 then fails with EINVAL.
void LoopbackRendezvous::shutdown() { ::shutdown(listener_.native(), SHUT_RDWR); }

std::unique_ptr<base::StreamConnection> adoptStream(StreamSocket socket) {
  return std::make_unique<HostStream<posix::HostSocket>>(posix::FileDescriptor(socket.release()));
}

void closeSocket(NativeSocket s) { ::close(s); }

std::string socketErrorText(long code) { return posix::errnoText(int(code)); }

}  // namespace halvirvpn::platform
