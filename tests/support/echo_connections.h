// In-memory connections that stand in for a host's outbound connections in
// node forwarding tests and fuzzing: an echo service that answers what it is
// sent and ends its stream once the other side has ended its own, and a
// datagram echo. Both honour deadlines and close, and have the non-blocking
// forms: a write is echoed at once, so the echo is ready to read.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/connection.h"

namespace halvirvpn::testing {

// What both fakes share: waiting with a read deadline, close, addresses.
template <typename Interface>
class EchoBase : public Interface {
 public:
  explicit EchoBase(base::Ipv4Endpoint remote) : remote_(remote) {}

  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed();
  }
  void onReady(std::function<void()> ready) override {
    std::lock_guard lock(mu_);
    ready_ = std::move(ready);
  }
  void setReadDeadline(base::Deadline deadline) override {
    std::lock_guard lock(mu_);
    readDeadline_ = deadline;
    cv_.notify_all();
  }
  void setWriteDeadline(base::Deadline) override {}  // writes never wait
  base::Ipv4Endpoint localEndpoint() const override { return {}; }
  base::Ipv4Endpoint remoteEndpoint() const override { return remote_; }

 protected:
  // Waits until `ready` holds, the connection closes or the deadline passes.
  template <typename Ready>
  base::Status waitFor(std::unique_lock<std::mutex>& lock, Ready ready) {
    for (;;) {
      if (closed_) return base::closedError();
      if (ready()) return base::Status::success();
      if (readDeadline_) {
        if (base::Clock::now() >= *readDeadline_) return base::timeoutError();
        cv_.wait_until(lock, *readDeadline_);
      } else {
        cv_.wait(lock);
      }
    }
  }

  // Under mu_: wakes blocked calls and tells the readiness function.
  void changed() {
    cv_.notify_all();
    if (ready_) ready_();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;

 private:
  std::function<void()> ready_;
  const base::Ipv4Endpoint remote_;
  base::Deadline readDeadline_;
};

class EchoStream final : public EchoBase<base::StreamConnection> {
 public:
  using EchoBase::EchoBase;

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    std::unique_lock lock(mu_);
    HALVIRVPN_TRY(waitFor(lock, [&] { return !pending_.empty() || inputEnded_; }));
    return take(buffer);  // 0 once the input has ended and everything was echoed
  }
  base::Status write(std::span<const std::byte> data) override {
    return tryWrite(data).ok() ? base::Status::success() : base::closedError();
  }
  base::Result<std::size_t> tryRead(std::span<std::byte> buffer) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::closedError();
    if (pending_.empty() && !inputEnded_) return base::wouldBlockError();
    return take(buffer);
  }
  base::Result<std::size_t> tryWrite(std::span<const std::byte> data) override {
    std::lock_guard lock(mu_);
    if (closed_ || inputEnded_) return base::closedError();
    pending_.insert(pending_.end(), data.begin(), data.end());
    changed();
    return data.size();
  }
  base::Status closeWrite() override {
    std::lock_guard lock(mu_);
    inputEnded_ = true;
    changed();
    return base::Status::success();
  }

 private:
  std::size_t take(std::span<std::byte> buffer) {
    const std::size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(n));
    return n;
  }

  std::deque<std::byte> pending_;
  bool inputEnded_ = false;
};

class EchoDatagrams final : public EchoBase<base::DatagramConnection> {
 public:
  using EchoBase::EchoBase;

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    std::unique_lock lock(mu_);
    HALVIRVPN_TRY(waitFor(lock, [&] { return !pending_.empty(); }));
    return take(buffer);
  }
  base::Status write(std::span<const std::byte> datagram) override {
    return tryWrite(datagram).ok() ? base::Status::success() : base::closedError();
  }
  base::Result<std::size_t> tryRead(std::span<std::byte> buffer) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::closedError();
    if (pending_.empty()) return base::wouldBlockError();
    return take(buffer);
  }
  base::Result<std::size_t> tryWrite(std::span<const std::byte> datagram) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::closedError();
    pending_.emplace_back(datagram.begin(), datagram.end());
    changed();
    return datagram.size();
  }

 private:
  std::size_t take(std::span<std::byte> buffer) {
    const std::size_t n = std::min(buffer.size(), pending_.front().size());
    std::copy_n(pending_.front().begin(), n, buffer.begin());
    pending_.pop_front();
    return n;
  }

  std::deque<std::vector<std::byte>> pending_;
};

}  // namespace halvirvpn::testing
