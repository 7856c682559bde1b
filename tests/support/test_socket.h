// Plain loopback sockets for tests: the few calls the test servers and peers
// make, the same on Linux and Windows. Failures show as kNoSocket or a
// negative count; tests assert on those.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

#include "base/address.h"
#include "platform/socket.h"

namespace halvirvpn::testing {

using Socket = platform::NativeSocket;
inline constexpr Socket kNoSocket = platform::kInvalidSocket;

namespace detail {

#ifdef _WIN32
inline void startSockets() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
using AddressLength = int;
inline constexpr int kCloseOnExec = 0;
inline constexpr int kNoSignal = 0;
inline constexpr int kShutBoth = SD_BOTH;
inline constexpr int kShutWrite = SD_SEND;
#else
inline void startSockets() {}
using AddressLength = socklen_t;
inline constexpr int kCloseOnExec = SOCK_CLOEXEC;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline constexpr int kShutBoth = SHUT_RDWR;
inline constexpr int kShutWrite = SHUT_WR;
#endif

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline Socket openSocket(int type) {
  startSockets();
  return Socket(::socket(AF_INET, type | kCloseOnExec, 0));
}

inline std::uint16_t boundPort(Socket s) {
  sockaddr_in address{};
  AddressLength length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace detail

inline void closeSocket(Socket s) {
  if (s != kNoSocket) platform::closeSocket(s);
}

// A TCP listener on 127.0.0.1 at a free port; `port` receives it.
inline Socket listenTcp(int backlog, std::uint16_t& port) {
  const Socket s = detail::openSocket(SOCK_STREAM);
  if (s == kNoSocket) return kNoSocket;
  const sockaddr_in address = detail::loopback(0);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
    closeSocket(s);
    return kNoSocket;
  }
  port = detail::boundPort(s);
  return s;
}

inline Socket acceptConnection(Socket listener) {
#ifdef _WIN32
  return Socket(::accept(listener, nullptr, nullptr));
#else
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

// A TCP connection to 127.0.0.1:`port`, made before returning.
inline Socket connectTcp(std::uint16_t port) {
  const Socket s = detail::openSocket(SOCK_STREAM);
  if (s == kNoSocket) return kNoSocket;
  const sockaddr_in address = detail::loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closeSocket(s);
    return kNoSocket;
  }
  return s;
}

// A UDP socket bound to 127.0.0.1 at a free port; `port` receives it.
inline Socket bindUdp(std::uint16_t& port) {
  const Socket s = detail::openSocket(SOCK_DGRAM);
  if (s == kNoSocket) return kNoSocket;
  const sockaddr_in address = detail::loopback(0);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closeSocket(s);
    return kNoSocket;
  }
  port = detail::boundPort(s);
  return s;
}

// Some bytes, without a signal for a peer that has gone.
inline long sendSome(Socket s, const void* data, std::size_t size) {
  return long(::send(s, static_cast<const char*>(data), int(size), detail::kNoSignal));
}

inline long receiveSome(Socket s, void* data, std::size_t size) {
  return long(::recv(s, static_cast<char*>(data), int(size), 0));
}

// Everything, or false.
inline bool sendAll(Socket s, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const long n = sendSome(s, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= std::size_t(n);
  }
  return true;
}

// Exactly `size` bytes, or the count before the stream ended or failed.
inline long receiveExactly(Socket s, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const long n = receiveSome(s, bytes + got, size - got);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  return long(got);
}

inline long sendTo(Socket s, const void* data, std::size_t size, base::Ipv4Endpoint to) {
  sockaddr_in address = detail::loopback(to.port);
  address.sin_addr.s_addr = htonl(to.address.value());
  return long(::sendto(s, static_cast<const char*>(data), int(size), 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address));
}

inline long receiveFrom(Socket s, void* data, std::size_t size, base::Ipv4Endpoint& from) {
  sockaddr_in address{};
  detail::AddressLength length = sizeof address;
  const long n = long(
      ::recvfrom(s, static_cast<char*>(data), int(size), 0, reinterpret_cast<sockaddr*>(&address), &length));
  from = {base::Ipv4Address(ntohl(address.sin_addr.s_addr)), ntohs(address.sin_port)};
  return n;
}

inline void shutdownBoth(Socket s) { ::shutdown(s, detail::kShutBoth); }

// Wakes a thread blocked accepting at `port` on 127.0.0.1 with a connection
// of its own: shutting the listener down wakes it on Linux, not on Windows.
inline void wakeAcceptor(std::uint16_t port) { closeSocket(connectTcp(port)); }
inline void shutdownWrite(Socket s) { ::shutdown(s, detail::kShutWrite); }

// Closes a TCP connection with a reset instead of a FIN.
inline void resetConnection(Socket s) {
  linger hard{};
  hard.l_onoff = 1;
  hard.l_linger = 0;
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  closeSocket(s);
}

}  // namespace halvirvpn::testing
