// tun-relay DEV_A DEV_B: creates two TUN devices and copies every packet read
// from one into the other, nothing more. The reference path of the stack
// throughput benchmark: kernel to kernel through the same kind of device.
// Prints "ready" once both devices exist; runs until killed.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t kMaxPacketBytes = 65536;

class TunFd {
 public:
  explicit TunFd(const char* name) : fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) return;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &request) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TunFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TunFd(const TunFd&) = delete;
  TunFd& operator=(const TunFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void copy(int from, int to) {
  std::array<char, kMaxPacketBytes> packet;
  for (;;) {
    const ssize_t n = ::read(from, packet.data(), packet.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    (void)!::write(to, packet.data(), std::size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tun-relay DEV_A DEV_B\n");
    return 2;
  }
  TunFd a(argv[1]);
  TunFd b(argv[2]);
  if (a.get() < 0 || b.get() < 0) {
    std::fprintf(stderr, "tun-relay: cannot create the devices: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::thread forward([&] { copy(a.get(), b.get()); });
  copy(b.get(), a.get());
  forward.join();
  return 0;
}
