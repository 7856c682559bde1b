// A plain loopback TCP connection for dial hooks in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/connection.h"

namespace halvirvpn::testing {

// Connects to 127.0.0.1:port at once.
class TcpConnection final : public base::StreamConnection {
 public:
  explicit TcpConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~TcpConnection() override { ::close(fd_); }
  bool connected() const { return connected_; }

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return base::Error(std::string(base::kClosedMessage));
    return std::size_t(n);
  }
  base::Status write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return base::Error(std::string(base::kClosedMessage));
      data = data.subspan(std::size_t(n));
    }
    return base::Status::success();
  }
  base::Status closeWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return base::Status::success();
  }
  void close() override { ::shutdown(fd_, SHUT_RDWR); }
  void setReadDeadline(base::Deadline) override {}
  void setWriteDeadline(base::Deadline) override {}
  base::Ipv4Endpoint localEndpoint() const override { return {}; }
  base::Ipv4Endpoint remoteEndpoint() const override { return {}; }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace halvirvpn::testing
