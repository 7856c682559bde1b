// What the host's outbound connections (dial.h) share on both platforms:
// their errors, deadlines that one thread may move while another waits, and
// the stream and datagram connections over a platform's socket.
//
// The socket type provides receive(buffer), send(data, stream), closeWrite(),
// close(), abort() (a reset instead of a FIN), localEndpoint(),
// remoteEndpoint() and the deadlines readDeadline and writeDeadline; for the
// non-blocking forms native(), watchWith(watcher), stopWatching(), tryReceive(buffer),
// trySend(data) and its SocketReadiness.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include "base/connection.h"
#include "platform/dial.h"
#include "platform/socket_watcher.h"

namespace halvirvpn::platform {

// Success while the context is active, else the error a dial reports for it.
inline base::Status contextError(const base::ContextPtr& ctx) {
  switch (ctx->state()) {
    case base::Context::State::Active: return base::Status::success();
    case base::Context::State::Canceled: return base::canceledError();
    case base::Context::State::DeadlineExceeded: return base::timeoutError();
  }
  return base::Status::success();
}

// When a dial gives up: after `timeout`, or at the context's deadline when
// that comes first.
inline base::Clock::time_point dialDeadline(const base::ContextPtr& ctx, std::chrono::milliseconds timeout) {
  const base::Clock::time_point deadline = base::Clock::now() + timeout;
  const auto ctxDeadline = ctx->deadline();
  return ctxDeadline ? std::min(deadline, *ctxDeadline) : deadline;
}

// A deadline that one thread may set while another waits on the socket.
class SharedDeadline {
 public:
  void set(base::Deadline deadline) {
    ticks_.store(deadline ? deadline->time_since_epoch().count() : kNone, std::memory_order_relaxed);
  }
  base::Deadline get() const {
    const auto ticks = ticks_.load(std::memory_order_relaxed);
    if (ticks == kNone) return std::nullopt;
    return base::Clock::time_point(base::Clock::duration(ticks));
  }

 private:
  static constexpr base::Clock::rep kNone = std::numeric_limits<base::Clock::rep>::max();
  std::atomic<base::Clock::rep> ticks_{kNone};
};

// A socket's registration with the watcher it is attached to.
class SocketReadiness {
 public:
  void attach(SocketWatcher& watcher) { watcher_ = &watcher; }
  void detach(NativeSocket socket) {
    onReady(socket, nullptr);
    watcher_ = nullptr;
  }
  // Runs `ready` on the watcher's thread from now on; none stops the calls.
  void onReady(NativeSocket socket, std::function<void()> ready) {
    if (!watcher_) return;
    if (token_) watcher_->remove(*std::exchange(token_, std::nullopt));
    if (!ready) return;
    if (auto token = watcher_->add(socket, std::move(ready))) token_ = *token;
  }
  // After a call that would block: the next run waits for `interest`.
  void arm(unsigned interest) {
    if (token_) watcher_->arm(*token_, interest);
  }

 private:
  SocketWatcher* watcher_ = nullptr;
  std::optional<SocketWatcher::Token> token_;
};

// What stream and datagram connections share: the socket's deadlines, its
// close, its addresses and its non-blocking reads.
template <typename Interface, typename Socket>
class HostConnection : public Interface, public WatchedConnection {
 public:
  base::Result<std::size_t> tryRead(std::span<std::byte> buffer) override { return socket_.tryReceive(buffer); }
  void onReady(std::function<void()> ready) override { socket_.readiness.onReady(socket_.native(), std::move(ready)); }
  base::Status watchWith(SocketWatcher& watcher) override { return socket_.watchWith(watcher); }
  base::Status stopWatching() override { return socket_.stopWatching(); }
  void close() override { socket_.close(); }
  void setReadDeadline(base::Deadline deadline) override { socket_.readDeadline.set(deadline); }
  void setWriteDeadline(base::Deadline deadline) override { socket_.writeDeadline.set(deadline); }
  base::Ipv4Endpoint localEndpoint() const override { return socket_.localEndpoint(); }
  base::Ipv4Endpoint remoteEndpoint() const override { return socket_.remoteEndpoint(); }

 protected:
  template <typename... Args>
  explicit HostConnection(Args&&... args) : socket_(std::forward<Args>(args)...) {}
  Socket socket_;
};

template <typename Socket>
class HostStream final : public HostConnection<base::StreamConnection, Socket> {
 public:
  template <typename... Args>
  explicit HostStream(Args&&... args) : HostConnection<base::StreamConnection, Socket>(std::forward<Args>(args)...) {}

  base::Result<std::size_t> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) return std::size_t{0};
    return this->socket_.receive(buffer);
  }
  base::Status write(std::span<const std::byte> data) override { return this->socket_.send(data, true); }
  base::Result<std::size_t> tryWrite(std::span<const std::byte> data) override { return this->socket_.trySend(data); }
  base::Status closeWrite() override { return this->socket_.closeWrite(); }
  void abort() override { this->socket_.abort(); }
};

// A datagram longer than the buffer given to read() is cut to the buffer.
template <typename Socket>
class HostDatagrams final : public HostConnection<base::DatagramConnection, Socket> {
 public:
  template <typename... Args>
  explicit HostDatagrams(Args&&... args)
      : HostConnection<base::DatagramConnection, Socket>(std::forward<Args>(args)...) {}

  base::Result<std::size_t> read(std::span<std::byte> buffer) override { return this->socket_.receive(buffer); }
  base::Status write(std::span<const std::byte> datagram) override { return this->socket_.send(datagram, false); }
  base::Result<std::size_t> tryWrite(std::span<const std::byte> datagram) override {
    return this->socket_.trySend(datagram);
  }
};

}  // namespace halvirvpn::platform
