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

struct SegmentControl {
  alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint16_t))];
};

class PosixUdpSocket final : public UdpSocket {
 public:
  PosixUdpSocket(int socketFd, int wakeFd, std::uint16_t port) : socket_(socketFd), wake_(wakeFd), port_(port) {}

  std::uint16_t localPort() const override { return port_; }

  base::Result<std::size_t> receive(std::span<UdpMessage> messages) override {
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
      int received = ::recvmmsg(socket_.get(), headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
      if (received > 0) {
        for (int i = 0; i < received; ++i) {
          messages[i].size = headers[i].msg_len;
          messages[i].peer = fromSockaddr(sources[i]);
          // A truncated datagram is larger than any valid message: report it so.
          if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) messages[i].size = messages[i].data.size() + 1;
        }
        return static_cast<std::size_t>(received);
      }
      if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
        return systemError("udp receive");
      }
      std::array<pollfd, 2> fds{{{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return systemError("udp poll");
      if (fds[1].revents & POLLIN) return std::size_t{0};
    }
  }

  // Consecutive datagrams to one peer go out as one segmented send (UDP GSO)
  // where the kernel supports it: one trip through the stack for a run.
  base::Result<std::size_t> send(std::span<const UdpMessage> messages) override {
    std::size_t sent = 0;
    while (sent < messages.size()) {
      std::array<mmsghdr, kMaxBatch> headers{};
      std::array<iovec, kMaxBatch> vectors{};
      std::array<sockaddr_in, kMaxBatch> targets{};
      std::array<SegmentControl, kMaxBatch> controls{};
      std::array<std::size_t, kMaxBatch> runs{};
      const bool segmenting = segmentation_.load(std::memory_order_relaxed);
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
        if (segmenting && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
          // No segmentation offload on this path: send datagram by datagram from now on.
          segmentation_.store(false, std::memory_order_relaxed);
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
  FileDescriptor socket_;
  FileDescriptor wake_;
  std::uint16_t port_;
  std::atomic<bool> segmentation_{true};
};

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(std::uint16_t port) {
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
  sockaddr_in sa = toSockaddr({base::Ipv4Address(0), port});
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
