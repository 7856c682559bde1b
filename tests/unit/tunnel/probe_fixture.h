// A real HTTPS echo service on loopback (tests/support/echo_service.py) with
// its own test CA, and a plain TCP connection to it for dial hooks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/connection.h"

extern char** environ;

namespace halvirvpn::testing {

// A loopback TCP connection, standing in for a connection through a tunnel.
class LoopbackConnection final : public base::StreamConnection {
 public:
  static std::unique_ptr<base::StreamConnection> connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (fd >= 0) ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<base::StreamConnection>(new LoopbackConnection(fd, port));
  }
  ~LoopbackConnection() override { ::close(fd_); }

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    HALVIRVPN_TRY(waitFor(POLLIN, readDeadline_));
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return base::makeError("read failed");
    return static_cast<std::size_t>(n);
  }
  base::Status write(std::span<const std::byte> data) override {
    while (!data.empty()) {
      HALVIRVPN_TRY(waitFor(POLLOUT, writeDeadline_));
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) return base::makeError("write failed");
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return base::Status::success();
  }
  base::Status closeWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return base::Status::success();
  }
  void close() override { ::shutdown(fd_, SHUT_RDWR); }
  void setReadDeadline(base::Deadline deadline) override { readDeadline_ = deadline; }
  void setWriteDeadline(base::Deadline deadline) override { writeDeadline_ = deadline; }
  base::Ipv4Endpoint localEndpoint() const override { return {base::Ipv4Address(127, 0, 0, 1), 0}; }
  base::Ipv4Endpoint remoteEndpoint() const override { return {base::Ipv4Address(127, 0, 0, 1), port_}; }

 private:
  LoopbackConnection(int fd, std::uint16_t port) : fd_(fd), port_(port) {}

  base::Status waitFor(short events, base::Deadline deadline) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    pollfd p{fd_, events, 0};
    if (::poll(&p, 1, timeoutMs) == 0) return base::timeoutError();
    return base::Status::success();
  }

  int fd_;
  std::uint16_t port_;
  base::Deadline readDeadline_, writeDeadline_;
};

// The echo service running for the life of the object, trusted through
// SSL_CERT_FILE.
class EchoService {
 public:
  EchoService(const std::vector<std::string>& names) {
    char pattern[] = "/tmp/halvirvpn-probe-XXXXXX";
    pkiDir_ = ::mkdtemp(pattern);
    const auto script = std::filesystem::path(__FILE__).parent_path() / "../../support/echo_service.py";
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), "--listen", "127.0.0.1:0",
                                     "--pki-dir", pkiDir_, "--ip", "127.0.0.1"};
    for (const auto& name : names) args.insert(args.end(), {"--name", name});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) pid_ = -1;
    FILE* stream = ::fdopen(out[0], "r");
    char line[64] = {};
    if (stream && std::fgets(line, sizeof line, stream)) std::sscanf(line, "listening %hu", &port_);
    if (stream) std::fclose(stream);
    ::setenv("SSL_CERT_FILE", (pkiDir_ + "/ca.pem").c_str(), 1);
  }
  ~EchoService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(pkiDir_);
  }
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;

  std::uint16_t port() const { return port_; }
  bool running() const { return port_ != 0; }

 private:
  std::string pkiDir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace halvirvpn::testing
