#include "tun_link.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "netstack/inbound_batch.h"

namespace halvirvpn::netstack::tool {
namespace {

constexpr std::size_t kMaxPacketBytes = 65536;
// Packets read back to back from the device go into the stack as one batch,
// of at most this many: a receiver that coalesces what arrives together.
constexpr std::size_t kBatchPackets = 32;

}  // namespace

base::Result<std::unique_ptr<TunLink>> TunLink::open(const Options& options, std::shared_ptr<LinkEndpoint> link) {
  std::unique_ptr<TunLink> tun(new TunLink());
  // Non-blocking: the reader drains the device before it polls again.
  tun->tunFd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (tun->tunFd_ < 0) return base::errorf("open /dev/net/tun: {}", std::strerror(errno));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, options.device.c_str(), IFNAMSIZ - 1);
  if (ioctl(tun->tunFd_, TUNSETIFF, &request) < 0) return base::errorf("attach {}: {}", options.device, std::strerror(errno));
  tun->stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (tun->stopFd_ < 0) return base::errorf("eventfd: {}", std::strerror(errno));
  if (!options.pcapPath.empty()) {
    auto pcap = PcapWriter::open(options.pcapPath);
    if (!pcap) return pcap.error();
    tun->pcap_ = std::move(*pcap);
  }
  if (options.faults) {
    FaultRates outbound = *options.faults;
    outbound.seed = ~outbound.seed;
    tun->inboundFaults_ = std::make_unique<FaultInjector>(*options.faults);
    tun->outboundFaults_ = std::make_unique<FaultInjector>(outbound);
  }
  tun->link_ = std::move(link);
  TunLink* self = tun.get();
  tun->notifyHandle_ = tun->link_->addNotify([self] { self->sendOutbound(); });
  tun->reader_ = std::thread([self] { self->readLoop(); });
  return tun;
}

TunLink::~TunLink() {
  if (link_) link_->removeNotify(notifyHandle_);
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    reader_.join();
  }
  if (stopFd_ >= 0) ::close(stopFd_);
  if (tunFd_ >= 0) ::close(tunFd_);
}

void TunLink::readLoop() {
  std::vector<std::byte> buffer(kMaxPacketBytes);
  // The capture shows what the stack received, after any injected faults.
  auto inject = [this](std::span<const std::byte> packet) {
    if (pcap_) pcap_->write(packet);
    link_->inject(packet);
  };
  for (;;) {
    // One read per packet while packets queue up, as a blocking reader
    // would; a poll only once the device is empty.
    std::size_t taken = 0;
    int readError = 0;
    {
      InboundBatch batch;
      for (; taken < kBatchPackets; ++taken) {
        const ssize_t n = ::read(tunFd_, buffer.data(), buffer.size());
        if (n <= 0) {
          readError = n < 0 ? errno : 0;
          break;
        }
        std::span<const std::byte> packet(buffer.data(), std::size_t(n));
        if (inboundFaults_) {
          inboundFaults_->pass(packet, inject);
        } else {
          inject(packet);
        }
      }
    }
    if (taken > 0) continue;
    if (readError != 0 && readError != EAGAIN && readError != EINTR) return;
    std::array<pollfd, 2> fds{pollfd{tunFd_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
  }
}

void TunLink::sendOutbound() {
  auto packet = link_->take();
  if (!packet) return;
  auto write = [this](std::span<const std::byte> p) {
    if (pcap_) pcap_->write(p);
    (void)!::write(tunFd_, p.data(), p.size());
  };
  if (outboundFaults_) {
    outboundFaults_->pass(*packet, write);
  } else {
    write(*packet);
  }
}

}  // namespace halvirvpn::netstack::tool
