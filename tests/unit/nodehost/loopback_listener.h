// A TCP listener on 127.0.0.1 that the test accepts from itself (or never).
#pragma once

#include <gtest/gtest.h>

#include "base/address.h"
#include "support/test_socket.h"

namespace halvirvpn::nodehost::testing {

class Listener {
 public:
  explicit Listener(int backlog) : socket_(halvirvpn::testing::listenTcp(backlog, port_)) {
    EXPECT_NE(socket_, halvirvpn::testing::kNoSocket);
  }
  ~Listener() { halvirvpn::testing::closeSocket(socket_); }
  // A copy would close the same socket a second time.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  base::Ipv4Endpoint endpoint() const { return {base::Ipv4Address(127, 0, 0, 1), port_}; }
  halvirvpn::testing::Socket socket() const { return socket_; }

 private:
  // Must stay declared before socket_: members are initialised in declaration order, so the other
  // way round this 0 would overwrite the port that listenTcp fills in.
  std::uint16_t port_ = 0;
  halvirvpn::testing::Socket socket_;
};

}  // namespace halvirvpn::nodehost::testing
