#include "platform/udp.h"

#include <winsock2.h>
#include <mswsock.h>

#include <algorithm>
#include <array>
#include <climits>

#include "platform/ipv4_sockaddr.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/winsock.h"

namespace halvirvpn::platform {
namespace {

using windows::Handle;
using windows::SocketHandle;
using windows::socketError;

// Generous buffers absorb bursts while a thread is busy with crypto.
constexpr int kSocketBufferBytes = 4 << 20;

// Errors that cost one datagram only: the protocol's own timers retry.
bool dropsOneDatagram(int code) {
  return code == WSAECONNRESET || code == WSAEHOSTUNREACH || code == WSAENETUNREACH || code == WSAEACCES ||
         code == WSAEMSGSIZE || code == WSAEADDRNOTAVAIL;
}

// Non-blocking reads in a loop, and a wait for the socket's read event or the
// wake event when nothing is there.
class WindowsUdpSocket final : public UdpSocket {
 public:
  WindowsUdpSocket(SocketHandle s, Handle readable, Handle woken, std::uint16_t port)
      : socket_(std::move(s)), readable_(std::move(readable)), woken_(std::move(woken)), port_(port) {}

  std::uint16_t localPort() const override { return port_; }

  base::Result<std::size_t> receive(std::span<UdpMessage> messages) override {
    const std::size_t count = std::min(messages.size(), kMaxBatch);
    const std::array<HANDLE, 2> waits{woken_.get(), readable_.get()};
    for (;;) {
      // Reset before reading, so a datagram that comes after the last read sets it again.
      ::WSAResetEvent(readable_.get());
      std::size_t got = 0;
      while (got < count) {
        UdpMessage& message = messages[got];
        sockaddr_in source{};
        int length = sizeof source;
        const int n = ::recvfrom(socket_.get(), reinterpret_cast<char*>(message.data.data()),
                                 int(std::min<std::size_t>(message.data.size(), INT_MAX)), 0,
                                 reinterpret_cast<sockaddr*>(&source), &length);
        if (n != SOCKET_ERROR) {
          message.size = std::size_t(n);
        } else if (const int code = ::WSAGetLastError(); code == WSAEMSGSIZE) {
          // A truncated datagram is larger than any valid message: report it so.
          message.size = message.data.size() + 1;
        } else if (code == WSAEWOULDBLOCK) {
          break;
        } else if (code == WSAECONNRESET) {
          continue;  // an ICMP error for an earlier send, not a datagram
        } else {
          if (got > 0) break;
          return socketError("udp receive", code);
        }
        message.peer = fromSockaddr(source);
        ++got;
      }
      if (got > 0) return got;
      const DWORD woken = ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), FALSE, INFINITE);
      if (woken == WAIT_OBJECT_0) return std::size_t{0};
      if (woken == WAIT_FAILED) return windows::systemError("udp wait");
    }
  }

  base::Result<std::size_t> send(std::span<const UdpMessage> messages) override {
    std::size_t sent = 0;
    while (sent < messages.size()) {
      const UdpMessage& message = messages[sent];
      const sockaddr_in target = toSockaddr(message.peer);
      const int n = ::sendto(socket_.get(), reinterpret_cast<const char*>(message.data.data()),
                             int(std::min<std::size_t>(message.data.size(), INT_MAX)), 0,
                             reinterpret_cast<const sockaddr*>(&target), sizeof target);
      if (n == SOCKET_ERROR) {
        const int code = ::WSAGetLastError();
        if (code == WSAEWOULDBLOCK) {
          // The socket is non-blocking for the read event; a full send buffer
          // is waited for here.
          WSAPOLLFD writable{socket_.get(), POLLWRNORM, 0};
          if (::WSAPoll(&writable, 1, -1) == SOCKET_ERROR) return socketError("udp send");
          continue;
        }
        if (!dropsOneDatagram(code)) return socketError("udp send", code);
      }
      ++sent;
    }
    return sent;
  }

  void wake() override { ::SetEvent(woken_.get()); }

 private:
  SocketHandle socket_;
  Handle readable_;
  Handle woken_;
  std::uint16_t port_;
};

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(std::uint16_t port, base::Ipv4Address address) {
  HALVIRVPN_TRY(windows::startWinsock());
  SocketHandle s(windows::openSocket(SOCK_DGRAM, IPPROTO_UDP));
  if (!s) return socketError("udp socket");
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    ::setsockopt(s.get(), SOL_SOCKET, option, reinterpret_cast<const char*>(&kSocketBufferBytes), sizeof kSocketBufferBytes);
  }
  // An ICMP port unreachable would otherwise fail the next receive.
  BOOL reportReset = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(s.get(), SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &ignored, nullptr, nullptr);
  // No other program may bind the same port while we hold it.
  const BOOL exclusive = TRUE;
  ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in sa = toSockaddr({address, port});
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::errorf("could not bind UDP port {}: {}", port, windows::socketErrorText(::WSAGetLastError()));
  }
  int length = sizeof sa;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &length) != 0) return socketError("udp getsockname");

  Handle readable(::WSACreateEvent());
  Handle woken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readable || !woken) return windows::systemError("udp event");
  if (::WSAEventSelect(s.get(), readable.get(), FD_READ) != 0) return socketError("udp event");
  return std::unique_ptr<UdpSocket>(
      std::make_unique<WindowsUdpSocket>(std::move(s), std::move(readable), std::move(woken), ntohs(sa.sin_port)));
}

}  // namespace halvirvpn::platform
