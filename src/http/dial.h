// Hands a connection made by a dial hook to the HTTP library, which wants to
// connect a socket of its own: the library connects to a one-time loopback
// rendezvous, whose connection the client's relay (relay/relay.h) takes on
// its watcher's thread and then carries to and from the connection.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/connection.h"
#include "base/error.h"
#include "platform/socket.h"
#include "relay/relay.h"

namespace halvirvpn::http {

class DialRelay {
 public:
  static base::Result<std::unique_ptr<DialRelay>> start(std::shared_ptr<relay::Relay> relay,
                                                        std::unique_ptr<base::StreamConnection> connection);
  // Ends the flow (both sides aborted), or closes the connection the library
  // never reached.
  ~DialRelay();
  DialRelay(const DialRelay&) = delete;
  DialRelay& operator=(const DialRelay&) = delete;

  // Where the library connects, and the socket it must connect from.
  std::uint16_t port() const { return rendezvous_.port(); }
  base::Result<platform::NativeSocket> openLibrarySocket() { return rendezvous_.openConnectingSocket(); }

 private:
  DialRelay(std::shared_ptr<relay::Relay> relay, std::unique_ptr<base::StreamConnection> connection,
            platform::LoopbackRendezvous rendezvous);
  // On the watcher's thread, once the listener may have the library's connection.
  void takeLibraryConnection();

  const std::shared_ptr<relay::Relay> relay_;
  platform::LoopbackRendezvous rendezvous_;
  std::optional<platform::SocketWatcher::Token> listening_;
  std::mutex mu_;
  std::unique_ptr<base::StreamConnection> connection_;  // until the relay has it
  std::optional<relay::Relay::FlowId> flow_;
};

}  // namespace halvirvpn::http
