// The packet device: where the WireGuard engine takes the plaintext IPv4
// packets it encrypts and puts the ones it decrypts. The engine calls it from
// its own threads.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/queue.h"

namespace halvirvpn::engine {

enum class DeviceEvent { Up, Down, MtuUpdate };

// Message of every operation on a closed device.
inline constexpr std::string_view kDeviceClosedMessage = "file already closed";
inline base::Error deviceClosedError() { return base::Error(std::string(kDeviceClosedMessage), base::Error::Kind::Closed); }

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // The device's operating-system handle, -1 when it has none.
  virtual int file() { return -1; }
  // Waits for outbound packets; packet i goes into buffers[i] from `offset` on
  // and its length into sizes[i]. Returns how many packets were read.
  virtual base::Result<std::size_t> read(std::span<const std::span<std::byte>> buffers, std::span<std::size_t> sizes,
                                         std::size_t offset) = 0;
  // Takes buffers[i][offset..] as one inbound packet each; returns how many were consumed.
  virtual base::Result<std::size_t> write(std::span<const std::span<std::byte>> buffers, std::size_t offset) = 0;
  virtual base::Result<int> mtu() = 0;
  virtual base::Result<std::string> name() = 0;
  // Device events; an Up event starts the engine. The engine has no tick:
  // it reads them shortly after it starts and then whenever its timers run,
  // so a device posts them when it is made.
  virtual base::BoundedQueue<DeviceEvent>& events() = 0;
  virtual base::Status close() = 0;
  // Packets per read().
  virtual std::size_t batchSize() = 0;
  // Outbound packets that a read() would return now without waiting; 0 when
  // the device cannot tell. Lets the engine gather a socket batch from a
  // device that reads one packet at a time.
  virtual std::size_t pendingPackets() { return 0; }
};

}  // namespace halvirvpn::engine
