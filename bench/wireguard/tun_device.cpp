/*
 * Moves whole IP packets between a Linux TUN interface and the caller's buffers, in batches. Both
 * descriptors are non-blocking, so waiting happens only in poll. Closing sets a flag and signals
 * an eventfd to wake a waiting reader; the descriptors stay open until destruction, so a read that
 * overlaps with close still polls valid ones.
 */
#include "tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvirvpn::bench {

base::Result<std::shared_ptr<TunDevice>> TunDevice::open(const std::string& name, int mtu) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::errorf("open /dev/net/tun: {}", std::strerror(errno));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The zeroed request and the limit of IFNAMSIZ - 1 keep the name NUL-terminated; longer names
  // are cut.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    // Saved first, since closing the descriptor may overwrite errno.
    int error = errno;
    ::close(fd);
    return base::errorf("create tun {}: {}", name, std::strerror(error));
  }
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The kernel writes the final name back into the request, so a pattern such as "tun%d" is stored
  // as, say, "tun0".
  auto device = std::make_shared<TunDevice>(fd, wakeFd, request.ifr_name, mtu);
  device->events_.tryPush(engine::DeviceEvent::Up);
  return device;
}

TunDevice::TunDevice(int fd, int wakeFd, std::string name, int mtu)
    : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)), mtu_(mtu) {}

TunDevice::~TunDevice() {
  ::close(fd_);
  ::close(wakeFd_);
}

base::Result<std::size_t> TunDevice::read(std::span<const std::span<std::byte>> buffers, std::span<std::size_t> sizes,
                                          std::size_t offset) {
  std::size_t count = 0;
  while (count == 0) {
    if (closed_) return base::makeError(std::string(engine::kDeviceClosedMessage));
    // Take what is queued without waiting; wait only for the first packet.
    while (count < buffers.size() && count < sizes.size()) {
      // One read yields one packet, placed after offset bytes left for the caller; a 1500-byte
      // buffer with offset 16 has room for 1484. Buffers must be at least offset long, as the
      // subtraction is unsigned.
      ssize_t n = ::read(fd_, buffers[count].data() + offset, buffers[count].size() - offset);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        return base::errorf("tun read: {}", std::strerror(errno));
      }
      sizes[count++] = static_cast<std::size_t>(n);
    }
    if (count > 0) break;
    // The eventfd is never read back, so once signalled it stays readable and no later poll here
    // can block.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    ::poll(fds, 2, -1);
  }
  return count;
}

base::Result<std::size_t> TunDevice::write(std::span<const std::span<std::byte>> buffers, std::size_t offset) {
  if (closed_) return base::makeError(std::string(engine::kDeviceClosedMessage));
  for (const auto& buffer : buffers) {
    if (buffer.size() <= offset) continue;
    for (;;) {
      ssize_t n = ::write(fd_, buffer.data() + offset, buffer.size() - offset);
      // Only a full device queue is retried; after any other error the packet is dropped and the
      // loop moves on.
      if (n >= 0 || errno != EAGAIN) break;
      pollfd fds[1] = {{fd_, POLLOUT, 0}};
      ::poll(fds, 1, 100);
    }
  }
  return buffers.size();
}

base::Status TunDevice::close() {
  // The exchange lets only the first call signal. The flag is set before the wake-up, so the woken
  // reader finds it.
  if (!closed_.exchange(true)) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof(one));
    events_.close();
  }
  return base::Status::success();
}

}  // namespace halvirvpn::bench
