// A plain loopback TCP connection for dial hooks in tests.
#pragma once

#include <string>

#include "base/connection.h"
#include "support/test_socket.h"

namespace halvirvpn::testing {

// Connects to 127.0.0.1:port at once.
class TcpConnection final : public base::StreamConnection {
 public:
  explicit TcpConnection(std::uint16_t port) : socket_(connectTcp(port)) {}
  ~TcpConnection() override { closeSocket(socket_); }
  bool connected() const { return socket_ != kNoSocket; }

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    const long n = receiveSome(socket_, buffer.data(), buffer.size());
    if (n < 0) return base::closedError();
    return std::size_t(n);
  }
  base::Status write(std::span<const std::byte> data) override {
    if (!sendAll(socket_, data.data(), data.size())) return base::closedError();
    return base::Status::success();
  }
  base::Status closeWrite() override {
    shutdownWrite(socket_);
    return base::Status::success();
  }
  void close() override { shutdownBoth(socket_); }
  void setReadDeadline(base::Deadline) override {}
  void setWriteDeadline(base::Deadline) override {}
  base::Ipv4Endpoint localEndpoint() const override { return {}; }
  base::Ipv4Endpoint remoteEndpoint() const override { return {}; }

 private:
  Socket socket_;
};

}  // namespace halvirvpn::testing
