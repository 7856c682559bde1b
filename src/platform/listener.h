// A listening TCP socket for the program's own local servers (the proxy of
// "account connect"). It never blocks: a watcher (socket_watcher.h) says when
// a connection may be waiting, and tryAccept() takes it.
#pragma once

#include <memory>

#include "base/address.h"
#include "base/connection.h"
#include "base/error.h"
#include "platform/socket.h"

namespace halvirvpn::platform {

class TcpListener {
 public:
  // Binds `local` and listens; "bind: address already in use" when taken.
  static base::Result<TcpListener> open(base::Ipv4Endpoint local);

  // One waiting connection, or the WouldBlock kind when none is there. It
  // is a host stream: blocking calls with deadlines until it is attached to
  // a watcher, its non-blocking forms after.
  base::Result<std::unique_ptr<base::StreamConnection>> tryAccept();

  NativeSocket native() const { return socket_.native(); }
  base::Ipv4Endpoint localEndpoint() const { return local_; }

 private:
  TcpListener(StreamSocket socket, base::Ipv4Endpoint local) : socket_(std::move(socket)), local_(local) {}
  StreamSocket socket_;
  base::Ipv4Endpoint local_;
};

}  // namespace halvirvpn::platform
