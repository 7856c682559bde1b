// Hands a connection made by a dial hook to the HTTP library, which wants to
// connect a socket of its own: the library connects to a one-time loopback
// rendezvous, and relay threads copy between that socket and the connection.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "base/connection.h"
#include "base/error.h"
#include "platform/socket.h"

namespace halvirvpn::http {

class DialRelay {
 public:
  static base::Result<std::unique_ptr<DialRelay>> start(std::unique_ptr<base::StreamConnection> connection);
  // Closes the connection and joins the relay threads.
  ~DialRelay();
  DialRelay(const DialRelay&) = delete;
  DialRelay& operator=(const DialRelay&) = delete;

  // Where the library connects, and the socket it must connect from.
  std::uint16_t port() const { return rendezvous_.port(); }
  base::Result<platform::NativeSocket> openLibrarySocket() { return rendezvous_.openConnectingSocket(); }

 private:
  DialRelay(std::unique_ptr<base::StreamConnection> connection, platform::LoopbackRendezvous rendezvous);
  void run();
  void copyToLibrary();
  void copyFromLibrary();

  std::unique_ptr<base::StreamConnection> connection_;
  platform::LoopbackRendezvous rendezvous_;
  std::mutex mu_;
  bool stopping_ = false;
  platform::StreamSocket local_;  // the accepted end, once the library has connected
  std::thread toLibrary_, fromLibrary_;
};

}  // namespace halvirvpn::http
