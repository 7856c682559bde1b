/*
 * Carries datagrams between a SOCKS5 client and its destinations on two threads. The receiver
 * takes a datagram, parses its header, resolves the destination and writes the payload to that
 * remote's flow, opened on first use; the answerer drains the flows and sends what they bring to
 * the client with its source in front. Both use the flow table and the client's endpoint under
 * mu_. The end of the control connection or of the receive loop sets ended_, while the connections
 * are closed by stop().
 */
#include "localproxy/udp_association.h"

#include <array>
#include <chrono>
#include <vector>

#include "localproxy/open.h"
#include "proxy/socks5.h"

namespace halvirvpn::localproxy {
namespace {

constexpr std::size_t kMaxDatagramBytes = 65535;
constexpr std::size_t kReceiveBatch = 4;
constexpr std::size_t kThreadStackBytes = 256 * 1024;
constexpr std::chrono::seconds kLookupTimeout{5};

}  // namespace

base::Result<std::unique_ptr<UdpAssociation>> UdpAssociation::bind(base::Ipv4Address local, base::Ipv4Address client,
                                                                   engine::Dialer& dialer) {
  // Port 0 lets the system choose a free port, so the endpoint to report is known only after the
  // bind.
  auto socket = platform::UdpSocket::bind(0, local);
  if (!socket) return socket.error();
  const base::Ipv4Endpoint bound{local, (*socket)->localPort()};
  return std::unique_ptr<UdpAssociation>(new UdpAssociation(std::move(*socket), bound, client, dialer));
}

UdpAssociation::UdpAssociation(std::unique_ptr<platform::UdpSocket> socket, base::Ipv4Endpoint bound,
                               base::Ipv4Address client, engine::Dialer& dialer)
    : socket_(std::move(socket)),
      bound_(bound),
      clientAddress_(client),
      dialer_(dialer),
      ctx_(base::Context::withCancel(base::Context::background())) {}

UdpAssociation::~UdpAssociation() { stop(); }

base::Status UdpAssociation::start(std::unique_ptr<base::StreamConnection> control, platform::SocketWatcher& watcher) {
  control_ = std::move(control);
  HALVIRVPN_TRY(platform::attachToWatcher(*control_, watcher));
  control_->onReady([this] { wake(); });
  auto receiver = platform::Thread::start(kThreadStackBytes, [this] { receive(); });
  if (!receiver) return receiver.error();
  receiver_ = std::move(*receiver);
  auto answerer = platform::Thread::start(kThreadStackBytes, [this] { answer(); });
  if (!answerer) return answerer.error();
  answerer_ = std::move(*answerer);
  wake();  // a first look at the control connection arms its readiness
  return base::Status::success();
}

void UdpAssociation::stop() {
  {
    // Set under wakeMu_ so the answerer can't test its wait condition, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(wakeMu_);
    stopping_ = true;
  }
  ready_.notify_all();
  // The receiver may be in a lookup or waiting on the socket; the cancel ends the first and the
  // wake the second, so the join below returns.
  ctx_->cancel();
  socket_->wake();
  receiver_.join();
  answerer_.join();
  // Touched only after the joins, as the answerer reads control_ without a lock. The readiness
  // function captures this object, so it is removed before the close.
  if (control_) {
    control_->onReady(nullptr);
    control_->close();
  }
  std::lock_guard lock(mu_);
  for (auto& [remote, flow] : flows_) {
    flow->onReady(nullptr);
    flow->close();
  }
  flows_.clear();
  ended_ = true;
}

void UdpAssociation::wake() {
  {
    std::lock_guard lock(wakeMu_);
    // Remembers a wake that comes while the answerer is busy; several wakes before its next wait
    // become one pass.
    woken_ = true;
  }
  ready_.notify_one();
}

void UdpAssociation::receive() {
  // Four slots of 65535 bytes make 262140, nearly the whole 262144-byte stack of this thread, so
  // they live on the heap.
  std::vector<std::byte> room(kMaxDatagramBytes * kReceiveBatch);
  std::array<platform::UdpMessage, kReceiveBatch> messages;
  for (;;) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      messages[i] = {std::span(room).subspan(i * kMaxDatagramBytes, kMaxDatagramBytes), 0, {}};
    }
    auto received = socket_->receive(messages);
    if (!received || *received == 0) break;  // woken to stop, or the socket failed
    for (std::size_t i = 0; i < *received; ++i) forward(messages[i].data.first(messages[i].size), messages[i].peer);
  }
  ended_ = true;
}

void UdpAssociation::forward(std::span<const std::byte> datagram, base::Ipv4Endpoint from) {
  {
    std::lock_guard lock(mu_);
    if (!client_ && from.address == clientAddress_) client_ = from;
    if (client_ != from) return;
  }
  // Malformed, fragmented and refused datagrams are dropped, as UDP may.
  const auto parsed = proxy::socks5::parseDatagram(datagram);
  if (!parsed) return;
  // Done without mu_, since a lookup may take up to kLookupTimeout and the answerer needs that
  // lock to deliver other flows' answers.
  const auto resolved =
      resolveDestination(base::Context::withTimeout(ctx_, kLookupTimeout), dialer_, parsed->destination);
  const auto* remote = std::get_if<base::Ipv4Endpoint>(&resolved);
  if (remote == nullptr) return;
  std::lock_guard lock(mu_);
  if (auto* flow = flowTo(*remote)) (void)flow->tryWrite(parsed->data);
}

base::DatagramConnection* UdpAssociation::flowTo(base::Ipv4Endpoint remote) {
  const auto key = std::pair(remote.address.value(), remote.port);
  if (const auto found = flows_.find(key); found != flows_.end()) return found->second.get();
  // Flows stay in the table until stop(), so with 32 destinations known a datagram to another is
  // dropped while the existing ones go on.
  if (flows_.size() >= kMaxFlowsPerAssociation) return nullptr;
  auto flow = dialer_.dialUdp(remote);
  if (!flow) return nullptr;
  (*flow)->onReady([this] { wake(); });
  return flows_.emplace(key, std::move(*flow)).first->second.get();
}

void UdpAssociation::answer() {
  std::vector<std::byte> buffer(kMaxDatagramBytes);
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      ready_.wait(lock, [this] { return woken_ || stopping_; });
      if (stopping_) return;
      // Cleared before anything is read: a wake during the pass sets it again and brings another
      // pass, so nothing that arrives meanwhile is left behind.
      woken_ = false;
    }
    // The association lives as long as its control connection; what the
    // client sends there means nothing.
    for (;;) {
      // Reads and discards until the connection would block. Zero bytes (end of stream) or any
      // other error ends the association, and waking the socket makes the receiver leave its loop
      // too.
      const auto read = control_->tryRead(buffer);
      if (read && *read > 0) continue;
      if (!read && base::wouldBlock(read.error())) break;
      ended_ = true;
      socket_->wake();
      return;
    }
    std::lock_guard lock(mu_);
    for (auto& [key, flow] : flows_) {
      // Drains the flow, because one wake may stand for many datagrams.
      for (;;) {
        const auto read = flow->tryRead(buffer);
        if (!read) break;  // nothing more now, or the flow has failed
        if (!client_) continue;
        const proxy::Destination source{base::Ipv4Address(key.first), key.second};
        auto datagram = proxy::socks5::encodeDatagram(source, std::span(buffer).first(*read));
        const platform::UdpMessage message{datagram, 0, *client_};
        (void)socket_->send(std::span(&message, 1));
      }
    }
  }
}

}  // namespace halvirvpn::localproxy
