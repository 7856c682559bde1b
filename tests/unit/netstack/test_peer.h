// A peer stack that plays "the internet" for tests: promiscuous, it answers
// DNS queries sent to any address and echoes every TCP connection.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "netstack/stack.h"

namespace halvirvpn::netstack::testing {

// A reply to `query` with the given rcode and answer records appended raw.
inline std::vector<std::byte> dnsReply(std::span<const std::byte> query, int rcode, int answers,
                                       std::initializer_list<int> records) {
  std::vector<std::byte> r(query.begin(), query.end());
  r[2] = std::byte(0x81);
  r[3] = std::byte(0x80 | rcode);
  r[7] = std::byte(answers);
  for (int v : records) r.push_back(std::byte(v));
  return r;
}

// DNS: A queries for "known.test" get 240.0.0.7, other names NXDOMAIN; the
// first `dropFirst` queries go unanswered. TCP: every connection is echoed
// until the client half-closes.
class PeerStack {
 public:
  static constexpr base::Ipv4Address kKnownAddress{240, 0, 0, 7};

  explicit PeerStack(int dropFirst = 0) : dropFirst_(dropFirst) {
    EXPECT_TRUE(stack_.createNic(1, link).ok());
    EXPECT_TRUE(stack_.setPromiscuous(1, true).ok());
    EXPECT_TRUE(stack_.setSpoofing(1, true).ok());
    stack_.setRouteTable({{base::Ipv4Prefix{base::Ipv4Address(), 0}, 1}});
    stack_.setUdpForwarder([this](UdpForwarderRequest& request) { answerDns(request); });
    // Each connection is completed and echoed on a thread of its own, off the
    // receive path that runs the handler.
    stack_.setTcpForwarder(0, 16, [this](std::unique_ptr<tcp::ForwarderRequest> request) {
      std::lock_guard lock(echoesMu_);
      echoes_.emplace_back([request = std::move(request)] {
        if (auto conn = request->createEndpoint()) echo(**conn);
      });
    });
  }

  ~PeerStack() {
    stack_.close();  // ends every echo
    std::lock_guard lock(echoesMu_);
    for (auto& t : echoes_) t.join();
  }

  int dnsQueries() const { return queries_; }

  std::shared_ptr<LinkEndpoint> link = std::make_shared<LinkEndpoint>(LinkEndpoint::kDefaultQueueCapacity, 1280);

 private:
  void answerDns(UdpForwarderRequest& request) {
    auto conn = request.createEndpoint();
    ASSERT_TRUE(conn.ok());
    std::array<std::byte, 512> query;
    auto n = (*conn)->read(query);
    ASSERT_TRUE(n.ok());
    if (queries_++ < dropFirst_) return;
    auto q = std::span(query).first(*n);
    bool known = *n > 12 && std::string_view(reinterpret_cast<const char*>(&q[13]), 5) == "known";
    auto answer = known ? dnsReply(q, 0, 1, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 240, 0, 0, 7})
                        : dnsReply(q, 3, 0, {});
    EXPECT_TRUE((*conn)->write(answer).ok());
  }

  static void echo(base::StreamConnection& conn) {
    std::array<std::byte, 4096> buffer;
    for (;;) {
      auto n = conn.read(buffer);
      if (!n || *n == 0 || !conn.write(std::span(buffer).first(*n))) break;
    }
    (void)conn.closeWrite();
  }

  Stack stack_;
  std::mutex echoesMu_;
  std::vector<std::thread> echoes_;
  const int dropFirst_;
  std::atomic<int> queries_{0};
};

}  // namespace halvirvpn::netstack::testing
