// Local stream sockets: the glue between a library that wants a socket and
// a connection that lives elsewhere (such as one through the userspace tunnel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/connection.h"
#include "base/error.h"

namespace halvirvpn::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kInvalidSocket = ~NativeSocket(0);
#else
using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;
#endif

void closeSocket(NativeSocket s);

// The system's wording of a socket error code that a library reports (an
// errno value here, a Winsock code on Windows); "connection refused" on both.
std::string socketErrorText(long code);

// A connected stream socket, closed when it goes away. Reads and writes
// block; shutdown() from another thread wakes them.
class StreamSocket {
 public:
  StreamSocket() = default;
  explicit StreamSocket(NativeSocket s) : socket_(s) {}
  StreamSocket(StreamSocket&& other) noexcept : socket_(std::exchange(other.socket_, kInvalidSocket)) {}
  StreamSocket& operator=(StreamSocket&& other) noexcept {
    if (this != &other) {
      if (socket_ != kInvalidSocket) closeSocket(socket_);
      socket_ = std::exchange(other.socket_, kInvalidSocket);
    }
    return *this;
  }
  ~StreamSocket() {
    if (socket_ != kInvalidSocket) closeSocket(socket_);
  }

  // The bytes read, 0 at the end of the stream.
  base::Result<std::size_t> read(std::span<std::byte> buffer);
  base::Status writeAll(std::span<const std::byte> data);
  // Ends the sending direction: the peer reads the end of the stream.
  void shutdownWrite();
  // Ends both directions; blocked reads and writes on either side return.
  void shutdown();

  NativeSocket native() const { return socket_; }
  // Hands the socket to a new owner, who must close it with closeSocket().
  NativeSocket release() { return std::exchange(socket_, kInvalidSocket); }
  explicit operator bool() const { return socket_ != kInvalidSocket; }

 private:
  NativeSocket socket_ = kInvalidSocket;
};

// The socket as a host stream of base/connection.h, the form a relay takes
// (attached to a watcher, it is used through its non-blocking forms).
std::unique_ptr<base::StreamConnection> adoptStream(StreamSocket socket);

// A listener on 127.0.0.1 that takes exactly one connection, and only from
// the socket it opened for that purpose: a library that insists on
// connecting a socket itself can be handed a connection that lives elsewhere.
class LoopbackRendezvous {
 public:
  static base::Result<LoopbackRendezvous> open();

  std::uint16_t port() const { return port_; }
  // A TCP socket bound to loopback for the connecting side, which connects
  // it to port() and closes it with closeSocket().
  base::Result<NativeSocket> openConnectingSocket();
  // Waits for that socket's connection; other connections are turned away.
  // Fails once shutdown() has been called.
  base::Result<StreamSocket> accept();
  // The same without waiting: the WouldBlock kind while that socket's
  // connection has not come (strangers are turned away meanwhile).
  base::Result<StreamSocket> tryAccept();
  // The listening socket, to watch for a connection to take.
  NativeSocket listener() const { return listener_.native(); }
  // Wakes a waiting accept() for good. Safe from another thread.
  void shutdown();

 private:
  LoopbackRendezvous(StreamSocket listener, std::uint16_t port) : listener_(std::move(listener)), port_(port) {}
  StreamSocket listener_;
  std::uint16_t port_ = 0;
  std::uint16_t expectedPeerPort_ = 0;
#ifdef _WIN32
  // An event that shutdown() sets for good; accept() waits for it beside the
  // listener, as shutting a listener down does not wake an accept there.
  std::shared_ptr<void> stopped_;
#endif
};

}  // namespace halvirvpn::platform
