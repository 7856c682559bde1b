// A Linux TUN interface as the engine's packet device.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "engine/packet_device.h"

namespace halvirvpn::bench {

// Owns both descriptors from construction and closes them in the destructor, not in close().
class TunDevice final : public engine::PacketDevice {
 public:
  static base::Result<std::shared_ptr<TunDevice>> open(const std::string& name, int mtu);
  ~TunDevice() override;

  int file() override { return fd_; }
  base::Result<std::size_t> read(std::span<const std::span<std::byte>> buffers, std::span<std::size_t> sizes,
                                 std::size_t offset) override;
  base::Result<std::size_t> write(std::span<const std::span<std::byte>> buffers, std::size_t offset) override;
  // Reports the number given to open(), which is stored but not applied to the interface.
  base::Result<int> mtu() override { return mtu_; }
  base::Result<std::string> name() override { return name_; }
  base::BoundedQueue<engine::DeviceEvent>& events() override { return events_; }
  base::Status close() override;
  std::size_t batchSize() override { return kBatchSize; }

  // Public because std::make_shared in open() has to reach it; callers should use open(), which
  // prepares the descriptors and queues the Up event.
  TunDevice(int fd, int wakeFd, std::string name, int mtu);

 private:
  static constexpr std::size_t kBatchSize = 32;
  int fd_;
  int wakeFd_;
  std::string name_;
  int mtu_;
  // Atomic so that close() can run on one thread while another is in read() or write().
  std::atomic<bool> closed_{false};
  base::BoundedQueue<engine::DeviceEvent> events_{4};
};

}  // namespace halvirvpn::bench
