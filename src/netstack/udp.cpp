/*
 * Sends and receives UDP datagrams for flows identified by both ends. An inbound datagram is
 * parsed, looked up in the table by flow and queued on its endpoint, where a reader takes it; an
 * unknown flow goes to the forwarder, which may create the endpoint. Outbound datagrams go
 * straight from the endpoint to the network layer. The table and each endpoint have their own
 * mutex, and the table's is not held while an endpoint is pushed to or closed. Connections share
 * the table, so they can still unregister after the protocol object is gone.
 */
#include "netstack/udp.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>

#include "netstack/link_endpoint.h"
#include "netstack/wire/ipv4.h"
#include "netstack/wire/udp.h"

namespace halvirvpn::netstack {
namespace {

// What is left of the largest IPv4 packet after both headers: 65535 - 20 - 8 = 65507 bytes.
constexpr std::size_t kMaxPayloadBytes = wire::kIpv4MaxPacketSize - wire::kIpv4HeaderSize - wire::kUdpHeaderSize;
constexpr std::uint16_t kEphemeralFirst = 49152;
constexpr std::uint16_t kEphemeralLast = 65535;

struct FlowIdHash {
  std::size_t operator()(const FlowId& id) const {
    // Each end packs into 48 bits: address 0x0A000001 with port 80 becomes 0x0A0000010050. The
    // cast to 64 bits comes before the shift, which would otherwise lose the upper address bits.
    // Multiplying one side keeps flows with swapped ends from hashing alike.
    std::uint64_t a = std::uint64_t(id.local.address.value()) << 16 | id.local.port;
    std::uint64_t b = std::uint64_t(id.remote.address.value()) << 16 | id.remote.port;
    return std::hash<std::uint64_t>()(a * 0x9e3779b97f4a7c15ULL ^ b);
  }
};

// An unset deadline never passes; one equal to the current time already has.
bool passed(const base::Deadline& deadline) { return deadline && base::Clock::now() >= *deadline; }

}  // namespace

// One connected flow: its queue of received datagrams and its sending side.
class UdpProtocol::Endpoint {
 public:
  Endpoint(NetworkLayer& network, FlowId id) : id_(id), network_(&network) {}

  const FlowId& id() const { return id_; }

  void push(std::span<const std::byte> payload) {
    {
      std::lock_guard lock(mu_);
      // When the queue is full the new datagram is dropped and the older ones stay. An empty
      // payload is queued like any other, so a read that returns 0 is a datagram and not the end
      // of the flow.
      if (closed_ || queue_.size() >= kReceiveQueueDatagrams) return;
      queue_.emplace_back(payload.begin(), payload.end());
      // Runs with mu_ held, so the callback must not call back into this endpoint; it should only
      // signal someone else to read.
      if (onReady_) onReady_();
    }
    readable_.notify_one();
  }

  base::Result<std::size_t> tryRead(std::span<std::byte> buffer) {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) return take(buffer);
    if (closed_) return base::closedError();
    return base::wouldBlockError();
  }

  // Called under the endpoint's lock when a datagram arrives or it closes.
  void onReady(std::function<void()> ready) {
    std::lock_guard lock(mu_);
    onReady_ = std::move(ready);
  }

  // Checks the queue before the deadline, so a waiting datagram is returned even when the deadline
  // has passed. The loop rechecks everything after each wake-up, which covers spurious ones, a
  // moved deadline and a datagram that another reader took first.
  base::Result<std::size_t> read(std::span<std::byte> buffer) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) return take(buffer);
      if (closed_) return base::closedError();
      if (passed(readDeadline_)) return base::timeoutError();
      if (readDeadline_) {
        readable_.wait_until(lock, *readDeadline_);
      } else {
        readable_.wait(lock);
      }
    }
  }

  base::Status write(std::span<const std::byte> payload) {
    if (payload.size() > kMaxPayloadBytes) return base::makeError("message too long");
    std::array<std::byte, wire::kUdpHeaderSize> header;
    // id_ is const, so the header can be built before the lock is taken.
    wire::writeUdpHeader(header, id_.local.address, id_.local.port, id_.remote.address, id_.remote.port, payload);
    // Sending under the lock lets close() guarantee that no send reaches the network afterwards.
    std::lock_guard lock(mu_);
    if (closed_) return base::closedError();
    if (passed(writeDeadline_)) return base::timeoutError();
    network_->send(id_.local.address, id_.remote.address, kProtocolUdp, header, payload);
    return base::Status::success();
  }

  // Discards unread datagrams and wakes all blocked readers, which then fail as closed. Calling it
  // again is allowed, but runs the onReady callback again.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      network_ = nullptr;
      queue_.clear();
      if (onReady_) onReady_();
    }
    readable_.notify_all();
  }

  void setReadDeadline(base::Deadline deadline) {
    {
      std::lock_guard lock(mu_);
      readDeadline_ = deadline;
    }
    readable_.notify_all();  // a blocked read re-checks against the new deadline
  }

  void setWriteDeadline(base::Deadline deadline) {
    std::lock_guard lock(mu_);
    writeDeadline_ = deadline;
  }

 private:
  // Needs mu_ held and a non-empty queue. The whole datagram is removed even if the buffer is
  // smaller: 1200 bytes read into 500 return 500, and the other 700 are lost.
  std::size_t take(std::span<std::byte> buffer) {
    Packet datagram = std::move(queue_.front());
    queue_.pop_front();
    const std::size_t n = std::min(buffer.size(), datagram.size());
    std::copy_n(datagram.begin(), n, buffer.begin());
    return n;
  }

  const FlowId id_;
  std::mutex mu_;
  std::function<void()> onReady_;
  std::condition_variable readable_;
  std::deque<Packet> queue_;
  bool closed_ = false;
  NetworkLayer* network_;  // null once closed
  base::Deadline readDeadline_, writeDeadline_;
};

// The endpoints of one protocol instance, by flow.
class UdpProtocol::Table {
 public:
  std::shared_ptr<Endpoint> find(const FlowId& id) {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(id);
    return it == endpoints_.end() ? nullptr : it->second;
  }

  base::Status insert(const std::shared_ptr<Endpoint>& endpoint) {
    std::lock_guard lock(mu_);
    if (closed_) return base::closedError();
    if (!endpoints_.emplace(endpoint->id(), endpoint).second) return base::makeError("address already in use");
    return base::Status::success();
  }

  // Compares the pointer as well as the flow: a connection closed earlier closes again in its
  // destructor, and by then a new endpoint may hold the same flow.
  void remove(const std::shared_ptr<Endpoint>& endpoint) {
    std::lock_guard lock(mu_);
    auto it = endpoints_.find(endpoint->id());
    if (it != endpoints_.end() && it->second == endpoint) endpoints_.erase(it);
  }

  // An unused port for `local` towards `remote`, starting at a random place
  // so that ports are hard to guess.
  std::optional<std::uint16_t> freePort(base::Ipv4Address local, base::Ipv4Endpoint remote) {
    constexpr unsigned kRange = kEphemeralLast - kEphemeralFirst + 1;
    unsigned start = std::random_device()() % kRange;
    std::lock_guard lock(mu_);
    for (unsigned i = 0; i < kRange; ++i) {
      // Wraps around the 16384 ports of the range: with start 16383 the first candidate is 65535
      // and the next 49152. A port is taken only for this pair of ends, so one local port can
      // serve several remotes.
      auto port = std::uint16_t(kEphemeralFirst + (start + i) % kRange);
      if (!endpoints_.count(FlowId{{local, port}, remote})) return port;
    }
    return std::nullopt;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return endpoints_.size();
  }

  void setForwarder(UdpForwarderHandler handler) {
    std::lock_guard lock(mu_);
    forwarder_ = std::make_shared<const UdpForwarderHandler>(std::move(handler));
  }
  // Returns shared ownership, so a handler that is replaced or cleared during a call stays alive
  // until that call ends.
  std::shared_ptr<const UdpForwarderHandler> forwarder() {
    std::lock_guard lock(mu_);
    return forwarder_;
  }

  void close() {
    std::unordered_map<FlowId, std::shared_ptr<Endpoint>, FlowIdHash> endpoints;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      forwarder_.reset();
      // Emptied under the lock but closed outside it, because closing an endpoint takes its own
      // lock and runs its callback.
      endpoints.swap(endpoints_);
    }
    for (auto& [id, endpoint] : endpoints) endpoint->close();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<FlowId, std::shared_ptr<Endpoint>, FlowIdHash> endpoints_;
  std::shared_ptr<const UdpForwarderHandler> forwarder_;
};

class UdpProtocol::Connection final : public base::DatagramConnection {
 public:
  Connection(std::shared_ptr<Table> table, std::shared_ptr<Endpoint> endpoint)
      : table_(std::move(table)), endpoint_(std::move(endpoint)) {}
  ~Connection() override { close(); }

  base::Result<std::size_t> read(std::span<std::byte> buffer) override { return endpoint_->read(buffer); }
  base::Status write(std::span<const std::byte> datagram) override { return endpoint_->write(datagram); }
  base::Result<std::size_t> tryRead(std::span<std::byte> buffer) override { return endpoint_->tryRead(buffer); }
  // Sending never waits.
  base::Result<std::size_t> tryWrite(std::span<const std::byte> datagram) override {
    HALVIRVPN_TRY(endpoint_->write(datagram));
    return datagram.size();
  }
  void onReady(std::function<void()> ready) override { endpoint_->onReady(std::move(ready)); }
  void close() override {
    // Between these two steps the flow is still registered, so late datagrams reach the closed
    // endpoint and are discarded instead of opening a new flow at the forwarder.
    endpoint_->close();
    table_->remove(endpoint_);
  }
  void setReadDeadline(base::Deadline deadline) override { endpoint_->setReadDeadline(deadline); }
  void setWriteDeadline(base::Deadline deadline) override { endpoint_->setWriteDeadline(deadline); }
  base::Ipv4Endpoint localEndpoint() const override { return endpoint_->id().local; }
  base::Ipv4Endpoint remoteEndpoint() const override { return endpoint_->id().remote; }

 private:
  std::shared_ptr<Table> table_;
  std::shared_ptr<Endpoint> endpoint_;
};

class UdpProtocol::Request final : public UdpForwarderRequest {
 public:
  Request(UdpProtocol& udp, FlowId id, std::span<const std::byte> payload) : udp_(udp), id_(id), payload_(payload) {}

  FlowId id() const override { return id_; }

  base::Result<std::unique_ptr<base::DatagramConnection>> createEndpoint() override {
    auto endpoint = std::make_shared<Endpoint>(udp_.network_, id_);
    // Registering claims the flow, so a second call fails while the first endpoint is registered.
    // On failure the datagram is not queued.
    HALVIRVPN_TRY(udp_.table_->insert(endpoint));
    endpoint->push(payload_);
    return std::unique_ptr<base::DatagramConnection>(std::make_unique<Connection>(udp_.table_, std::move(endpoint)));
  }

 private:
  UdpProtocol& udp_;
  const FlowId id_;
  // Points into the packet being delivered; push copies it, which lets the connection outlive the
  // request.
  std::span<const std::byte> payload_;
};

UdpProtocol::UdpProtocol(NetworkLayer& network) : network_(network), table_(std::make_shared<Table>()) {}

UdpProtocol::~UdpProtocol() { close(); }

void UdpProtocol::deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> segment) {
  auto udp = wire::UdpView::parse(src, dst, segment);
  if (!udp) return;
  // The packet's destination is the local end: a datagram from port 5000 to port 53 gives local
  // port 53 and remote port 5000.
  FlowId id{{dst, udp->destinationPort()}, {src, udp->sourcePort()}};
  if (auto endpoint = table_->find(id)) {
    endpoint->push(udp->payload());
  } else if (auto forwarder = table_->forwarder()) {
    Request request(*this, id, udp->payload());
    (*forwarder)(request);
  }
}

void UdpProtocol::close() { table_->close(); }

std::size_t UdpProtocol::endpointCount() const { return table_->size(); }

void UdpProtocol::setForwarder(UdpForwarderHandler handler) { table_->setForwarder(std::move(handler)); }

base::Result<std::unique_ptr<base::DatagramConnection>> UdpProtocol::connect(base::Ipv4Endpoint local,
                                                                             base::Ipv4Endpoint remote) {
  if (remote.port == 0) return base::makeError("invalid port 0");
  if (local.port == 0) {
    // The choice depends on remote too, so it is checked before a port is picked.
    auto port = table_->freePort(local.address, remote);
    if (!port) return base::makeError("no free port");
    local.port = *port;
  }
  auto endpoint = std::make_shared<Endpoint>(network_, FlowId{local, remote});
  HALVIRVPN_TRY(table_->insert(endpoint));
  return std::unique_ptr<base::DatagramConnection>(std::make_unique<Connection>(table_, std::move(endpoint)));
}

}  // namespace halvirvpn::netstack
