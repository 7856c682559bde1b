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
#include "support/http_test_connection.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits the environment.
extern char** environ;

namespace halvirvpn::testing {

// A loopback TCP connection, standing in for a connection through a tunnel.
struct LoopbackConnection {
  // A failed connection comes back as nullptr, without its error, so callers test the pointer.
  static std::unique_ptr<base::StreamConnection> connectTo(std::uint16_t port) {
    auto connection = connectLoopback(port);
    return connection ? std::move(*connection) : nullptr;
  }
};

// The echo service running for the life of the object, trusted through
// SSL_CERT_FILE.
class EchoService {
 public:
  // Blocks until the child reports its port. A failure to start leaves port_ at 0, which running()
  // reports.
  EchoService(const std::vector<std::string>& names) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/halvirvpn-probe-XXXXXX";
    pkiDir_ = ::mkdtemp(pattern);
    const auto script = std::filesystem::path(__FILE__).parent_path() / "../../support/echo_service.py";
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), "--listen", "127.0.0.1:0",
                                     "--pki-dir", pkiDir_, "--ip", "127.0.0.1"};
    for (const auto& name : names) args.insert(args.end(), {"--name", name});
    // These pointers refer to the strings in args, which must not change from here until the
    // spawn. The list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on standard output stays open across exec, while both original pipe ends close
    // there because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) pid_ = -1;
    FILE* stream = ::fdopen(out[0], "r");
    char line[64] = {};
    // The parent's write end is closed by now, so a child that dies early gives end of file here
    // and not an endless wait.
    if (stream && std::fgets(line, sizeof line, stream)) std::sscanf(line, "listening %hu", &port_);
    if (stream) std::fclose(stream);
    ::setenv("SSL_CERT_FILE", (pkiDir_ + "/ca.pem").c_str(), 1);
  }
  ~EchoService() {
    // The test matters: kill with -1 would signal every process the user may reach. Waiting
    // afterwards reaps the child before its folder is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(pkiDir_);
  }
  // A copy would stop the same process and delete the same folder twice.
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
