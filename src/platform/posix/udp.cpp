#include "platform/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/ipv4_sockaddr.h"
#include "platform/posix/fd.h"
#include "platform/posix/system_error.h"

namespace halvirvpn::platform {
namespace {

using posix::FileDescriptor;
using posix::systemError;

// Generous kernel buffers absorb bursts while a thread is busy with crypto.
constexpr int kSocketBufferBytes = 4 << 20;
// A segmented send carries at most this much payload (one IP datagram's worth).
constexpr std::size_t kMaxSegmentedBytes = 65000;

// Coalesced receive (UDP GRO): the kernel hands over a run of same-size
// datagrams from one sender as one buffer, up to this much.
constexpr std::size_t kCoalescedBytes = 64 * 1024;
// A socket asks for coalesced receive once this many datagrams have arrived.
// Turning it on is costly in itself: the first socket to do so patches kernel
// code on every processor, and the last one to close patches it back
// (milliseconds each on our machines), which a short exchange such as a
// tunnel check would pay for nothing.
constexpr std::size_t kCoalesceAfterDatagrams = 64;

struct SegmentControl {
  alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};
struct CoalescedControl {
  alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(int))];
};

// Where a datagram's bytes go: its own buffer, or as much as fits and a size
// one byte over, which no valid message has.
void deliver(UdpMessage& message, std::span<const std::byte> datagram, const base::Ipv4Endpoint& peer) {
  message.peer = peer;
  if (datagram.size() > message.data.size()) {
    message.size = message.data.size() + 1;
    return;
  }
  std::memcpy(message.data.data(), datagram.data(), datagram.size());
  message.size = datagram.size();
}

class PosixUdpSocket final : public UdpSocket {
 public:
  PosixUdpSocket(int socketFd, int wakeFd, std::uint16_t port) : socket_(socketFd), wake_(wakeFd), port_(port) {}

  std::uint16_t localPort() const override { return port_; }

  base::Result<std::size_t> receive(std::span<UdpMessage> messages) override {
    if (coalesced_) return receiveCoalesced(messages);
    auto received = receiveEach(messages);
    if (received.ok()) countTowardsCoalescing(*received);
    return received;
  }

  // Consecutive datagrams to one peer go out as one segmented send (UDP GSO)
  // where the kernel supports it: one trip through the stack for a run.
  base::Result<std::size_t> send(std::span<const UdpMessage> messages) override {
    std::size_t sent = 0;
    bool splitNext = false;  // the last pass's first run was refused whole
    while (sent < messages.size()) {
      std::array<mmsghdr, kMaxBatch> headers{};
      std::array<iovec, kMaxBatch> vectors{};
      std::array<sockaddr_in, kMaxBatch> targets{};
      std::array<SegmentControl, kMaxBatch> controls{};
      std::array<std::size_t, kMaxBatch> runs{};
      const bool segmenting = !splitNext && segmentation_.load(std::memory_order_relaxed);
      splitNext = false;
      std::size_t groups = 0, used = 0, next = sent;
      while (next < messages.size() && used < kMaxBatch) {
        const std::size_t segment = messages[next].data.size();
        std::size_t run = 1, total = segment;
        while (segmenting && segment > 0 && next + run < messages.size() && used + run < kMaxBatch &&
               messages[next + run].peer == messages[next].peer && messages[next + run - 1].data.size() == segment &&
               messages[next + run].data.size() <= segment && messages[next + run].data.size() > 0 &&
               total + messages[next + run].data.size() <= kMaxSegmentedBytes) {
          total += messages[next + run].data.size();
          ++run;
        }
        for (std::size_t k = 0; k < run; ++k) {
          vectors[used + k] = {messages[next + k].data.data(), messages[next + k].data.size()};
        }
        targets[groups] = toSockaddr(messages[next].peer);
        msghdr& header = headers[groups].msg_hdr;
        header.msg_iov = &vectors[used];
        header.msg_iovlen = run;
        header.msg_name = &targets[groups];
        header.msg_namelen = sizeof(sockaddr_in);
        if (run > 1) {
          header.msg_control = controls[groups].bytes;
          header.msg_controllen = sizeof(controls[groups].bytes);
          cmsghdr* control = CMSG_FIRSTHDR(&header);
          control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          control->cmsg_level = SOL_UDP;
          control->cmsg_type = UDP_SEGMENT;
          const auto size = static_cast<std::uint16_t>(segment);
          std::memcpy(CMSG_DATA(control), &size, sizeof(size));
        }
        runs[groups++] = run;
        used += run;
        next += run;
      }
      int n = ::sendmmsg(socket_.get(), headers.data(), static_cast<unsigned>(groups), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (runs[0] > 1 && (errno == EMSGSIZE || errno == EINVAL || errno == EIO || errno == ENOPROTOOPT ||
                            errno == EOPNOTSUPP)) {
          // The run was refused whole: its segments exceed this path's MTU
          // (EMSGSIZE, EINVAL), or the socket has no segmentation offload
          // at all (from now on). Either way it goes again datagram by
          // datagram, which the stack may fragment.
          if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
            segmentation_.store(false, std::memory_order_relaxed);
          }
          splitNext = true;
          continue;
        }
        // An unreachable or refused peer costs that send only; the
        // protocol's own timers retry.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH || errno == EPERM ||
            errno == EINVAL || errno == EMSGSIZE) {
          sent += runs[0];
          continue;
        }
        return systemError("udp send");
      }
      for (int g = 0; g < n; ++g) sent += runs[g];
    }
    return sent;
  }

  void wake() override {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
  }

 private:
  // Waits until the socket is readable; false once wake() was called.
  base::Result<bool> awaitReadable() {
    std::array<pollfd, 2> fds{{{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return systemError("udp poll");
    return !(fds[1].revents & POLLIN);
  }

  static bool transient(int code) {
    return code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNREFUSED;
  }

  // Kernels without receive coalescing refuse the option; such a socket goes
  // on receiving datagram by datagram.
  void countTowardsCoalescing(std::size_t received) {
    if (uncoalesced_ >= kCoalesceAfterDatagrams) return;
    uncoalesced_ += received;
    if (uncoalesced_ < kCoalesceAfterDatagrams) return;
    int on = 1;
    if (::setsockopt(socket_.get(), SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0) return;
    // Left untouched until datagrams arrive, so an idle socket costs no memory.
    coalesced_ = std::make_unique_for_overwrite<std::byte[]>(kMaxBatch * kCoalescedBytes);
  }

  // One datagram per message, straight into the caller's buffers.
  base::Result<std::size_t> receiveEach(std::span<UdpMessage> messages) {
    const std::size_t count = std::min(messages.size(), kMaxBatch);
    std::array<mmsghdr, kMaxBatch> headers{};
    std::array<iovec, kMaxBatch> vectors{};
    std::array<sockaddr_in, kMaxBatch> sources{};
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i] = {messages[i].data.data(), messages[i].data.size()};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    for (;;) {
      if (std::exchange(drained_, false)) {
        auto readable = awaitReadable();
        if (!readable) return readable.error();
        if (!*readable) return std::size_t{0};
      }
      int received = ::recvmmsg(socket_.get(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
      if (received > 0) {
        drained_ = static_cast<std::size_t>(received) < count;
        for (int i = 0; i < received; ++i) {
          messages[i].size = headers[i].msg_len;
          messages[i].peer = fromSockaddr(sources[i]);
          // A truncated datagram is larger than any valid message: report it so.
          if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) messages[i].size = messages[i].data.size() + 1;
        }
        return static_cast<std::size_t>(received);
      }
      if (received < 0 && !transient(errno)) return systemError("udp receive");
      drained_ = true;
    }
  }

  // Runs of datagrams arrive coalesced into the socket's own buffers and are
  // split by the segment size the kernel reports. What does not fit the
  // caller's messages waits for the next call, which then makes no system call.
  base::Result<std::size_t> receiveCoalesced(std::span<UdpMessage> messages) {
    while (next_ >= received_) {
      auto filled = fillCoalesced();
      if (!filled) return filled.error();
      if (!*filled) return std::size_t{0};
    }
    std::size_t count = 0;
    while (count < messages.size() && next_ < received_) {
      const Coalesced& run = runs_[next_];
      UdpMessage& message = messages[count++];
      if (run.truncated) {
        // More than a coalescing buffer holds: no telling where it was cut.
        message.peer = run.peer;
        message.size = message.data.size() + 1;
        offset_ = run.length;
      } else {
        const std::size_t size = std::min(run.segment, run.length - offset_);
        deliver(message, {coalesced_.get() + next_ * kCoalescedBytes + offset_, size}, run.peer);
        offset_ += size;
      }
      if (offset_ >= run.length) ++next_, offset_ = 0;
    }
    return count;
  }

  // One recvmmsg into the coalescing buffers; false once wake() was called.
  base::Result<bool> fillCoalesced() {
    std::array<mmsghdr, kMaxBatch> headers{};
    std::array<iovec, kMaxBatch> vectors{};
    std::array<sockaddr_in, kMaxBatch> sources{};
    std::array<CoalescedControl, kMaxBatch> controls{};
    for (std::size_t i = 0; i < kMaxBatch; ++i) {
      vectors[i] = {coalesced_.get() + i * kCoalescedBytes, kCoalescedBytes};
      msghdr& header = headers[i].msg_hdr;
      header.msg_iov = &vectors[i];
      header.msg_iovlen = 1;
      header.msg_name = &sources[i];
      header.msg_namelen = sizeof(sockaddr_in);
      header.msg_control = controls[i].bytes;
      header.msg_controllen = sizeof(controls[i].bytes);
    }
    for (;;) {
      if (std::exchange(drained_, false)) {
        auto readable = awaitReadable();
        if (!readable || !*readable) return readable;
      }
      int received = ::recvmmsg(socket_.get(), headers.data(), kMaxBatch, MSG_DONTWAIT, nullptr);
      if (received > 0) {
        drained_ = static_cast<std::size_t>(received) < kMaxBatch;
        for (int i = 0; i < received; ++i) {
          msghdr& header = headers[i].msg_hdr;
          Coalesced& run = runs_[i];
          run.length = headers[i].msg_len;
          run.segment = run.length;
          run.peer = fromSockaddr(sources[i]);
          run.truncated = header.msg_flags & MSG_TRUNC;
          for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
            if (segment > 0) run.segment = static_cast<std::size_t>(segment);
          }
        }
        received_ = static_cast<std::size_t>(received);
        next_ = 0;
        offset_ = 0;
        return true;
      }
      if (received < 0 && !transient(errno)) return systemError("udp receive");
      drained_ = true;
    }
  }

  // What one coalescing buffer holds: `length` bytes of datagrams of
  // `segment` bytes each (the last one may be shorter), all from `peer`.
  struct Coalesced {
    std::size_t length = 0;
    std::size_t segment = 0;
    base::Ipv4Endpoint peer;
    bool truncated = false;
  };

  FileDescriptor socket_;
  FileDescriptor wake_;
  std::uint16_t port_;
  std::atomic<bool> segmentation_{true};
  // The receiving thread's: the datagrams received before coalescing, the
  // coalescing buffers, what the last recvmmsg put in them, how far the
  // caller has taken it, and whether the queue looked empty.
  std::size_t uncoalesced_ = 0;
  std::unique_ptr<std::byte[]> coalesced_;
  std::array<Coalesced, kMaxBatch> runs_{};
  std::size_t received_ = 0, next_ = 0, offset_ = 0;
  // The last recvmmsg found the queue empty or took less than it had room
  // for: the next waits for readiness first rather than asking a queue that
  // is most likely still empty (one system call less per burst).
  bool drained_ = false;
};

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(std::uint16_t port, base::Ipv4Address address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("udp socket");
  FileDescriptor socketFd(fd);
  for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    int size = kSocketBufferBytes;
    if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size)) != 0) {
      int fallback = option == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF;
      ::setsockopt(fd, SOL_SOCKET, fallback, &size, sizeof(size));
    }
  }
  sockaddr_in sa = toSockaddr({address, port});
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return base::errorf("could not bind UDP port {}: {}", port, posix::errnoText(errno));
  }
  socklen_t length = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return systemError("udp getsockname");
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return systemError("udp eventfd");
  return std::unique_ptr<UdpSocket>(std::make_unique<PosixUdpSocket>(socketFd.release(), wakeFd, ntohs(sa.sin_port)));
}

}  // namespace halvirvpn::platform
