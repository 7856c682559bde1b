// A packet device that never yields packets and swallows writes: the fuzz
// targets drive the engine through configuration and UDP only.
#pragma once

#include <string>

#include "base/queue.h"
#include "engine/packet_device.h"

namespace halvirvpn::fuzz {

class IdleDevice final : public engine::PacketDevice {
 public:
  base::Result<std::size_t> read(std::span<const std::span<std::byte>>, std::span<std::size_t>, std::size_t) override {
    closed_.pop();
    return base::makeError(std::string(engine::kDeviceClosedMessage));
  }
  base::Result<std::size_t> write(std::span<const std::span<std::byte>> buffers, std::size_t) override {
    return buffers.size();
  }
  base::Result<int> mtu() override { return 1420; }
  base::Result<std::string> name() override { return std::string("idle"); }
  base::BoundedQueue<engine::DeviceEvent>& events() override { return events_; }
  base::Status close() override {
    closed_.close();
    events_.close();
    return base::Status::success();
  }
  std::size_t batchSize() override { return 1; }

 private:
  base::BoundedQueue<int> closed_{1};
  base::BoundedQueue<engine::DeviceEvent> events_{1};
};

}  // namespace halvirvpn::fuzz
