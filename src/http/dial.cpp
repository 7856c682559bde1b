#include "http/dial.h"

#include <array>

namespace halvirvpn::http {
namespace {
constexpr std::size_t kRelayChunkBytes = 16 * 1024;
}

base::Result<std::unique_ptr<DialRelay>> DialRelay::start(std::unique_ptr<base::StreamConnection> connection) {
  auto rendezvous = platform::LoopbackRendezvous::open();
  if (!rendezvous) {
    connection->close();
    return rendezvous.error();
  }
  return std::unique_ptr<DialRelay>(new DialRelay(std::move(connection), std::move(*rendezvous)));
}

DialRelay::DialRelay(std::unique_ptr<base::StreamConnection> connection, platform::LoopbackRendezvous rendezvous)
    : connection_(std::move(connection)), rendezvous_(std::move(rendezvous)) {
  toLibrary_ = std::thread([this] { run(); });
}

DialRelay::~DialRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (local_) local_.shutdown();
  }
  rendezvous_.shutdown();
  connection_->close();
  toLibrary_.join();
  // Started by the first thread, which has ended now.
  if (fromLibrary_.joinable()) fromLibrary_.join();
}

void DialRelay::run() {
  auto accepted = rendezvous_.accept();
  {
    std::lock_guard lock(mu_);
    if (stopping_ || !accepted) return;
    local_ = std::move(*accepted);
  }
  fromLibrary_ = std::thread([this] { copyFromLibrary(); });
  copyToLibrary();
}

void DialRelay::copyToLibrary() {
  std::array<std::byte, kRelayChunkBytes> buffer;
  for (;;) {
    auto n = connection_->read(buffer);
    if (!n || *n == 0) {
      // The library sees the end of the stream; after a failure it also
      // stops sending into a connection that is gone.
      if (n) {
        local_.shutdownWrite();
      } else {
        local_.shutdown();
      }
      return;
    }
    if (!local_.writeAll(std::span(buffer).first(*n))) return;
  }
}

void DialRelay::copyFromLibrary() {
  std::array<std::byte, kRelayChunkBytes> buffer;
  for (;;) {
    auto n = local_.read(buffer);
    if (!n) return;
    if (*n == 0) {
      (void)connection_->closeWrite();
      return;
    }
    if (!connection_->write(std::span(buffer).first(*n))) {
      local_.shutdown();
      return;
    }
  }
}

}  // namespace halvirvpn::http
