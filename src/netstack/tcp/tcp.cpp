/*
 * Ties TCP connections to the network layer, with TcpProtocol as a thin front for a shared Impl.
 * An inbound segment is parsed and matched to a connection by its flow; failing that, a SYN is
 * offered to the forwarder, and what nobody takes is answered with a reset. Outgoing and forwarded
 * connections follow one order: register in demux_, open, wait for the handshake, then wrap in a
 * TcpStream. Connections share the send gate, the timers, the receive growth budget and the
 * challenge ACK allowance. Closing aborts the connections before it shuts the gate, so that their
 * resets still get out.
 */
#include "netstack/tcp/tcp.h"

#include <array>

#include "base/codec.h"
#include "netstack/tcp/protocol.h"
#include "netstack/tcp/stream.h"
#include "netstack/wire/bytes.h"

namespace halvirvpn::netstack::tcp {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kChallengeAcksPerSecond = 1000;  // RFC 5961, 7
constexpr std::uint16_t kEphemeralFirst = 49152;
// The range ends at the highest port: 49152 + 16384 - 1 = 65535.
constexpr std::uint16_t kEphemeralCount = 16384;

std::size_t orDefault(std::size_t value, std::size_t fallback) { return value == 0 ? fallback : value; }

}  // namespace

// --- TcpProtocol ---------------------------------------------------------------

TcpProtocol::TcpProtocol(NetworkLayer& network, TcpOptions options)
    : impl_(std::make_shared<Impl>(network, options)) {}

// Closes explicitly because connections and the forwarder are handed shared pointers to Impl, so
// dropping impl_ need not end it.
TcpProtocol::~TcpProtocol() { impl_->close(); }

void TcpProtocol::deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> segment) {
  impl_->deliver(src, dst, segment);
}

void TcpProtocol::close() { impl_->close(); }

void TcpProtocol::setSack(bool on) { impl_->setSack(on); }

base::Result<std::unique_ptr<base::StreamConnection>> TcpProtocol::connect(const base::ContextPtr& ctx,
                                                                           base::Ipv4Address local,
                                                                           base::Ipv4Endpoint remote) {
  return impl_->connect(ctx, local, remote);
}

void TcpProtocol::setForwarder(std::size_t receiveWindow, std::size_t maxInFlight, ForwarderHandler handler) {
  impl_->setForwarder(receiveWindow, maxInFlight, std::move(handler));
}

std::size_t TcpProtocol::endpointCount() const { return impl_->endpointCount(); }

// --- Impl ------------------------------------------------------------------------

TcpProtocol::Impl::Impl(NetworkLayer& network, TcpOptions options)
    : network_(network), options_(options), sack_(options.sack), receiveGrowthLeft_(options.receiveGrowthBudget) {}

void TcpProtocol::Impl::deliver(base::Ipv4Address src, base::Ipv4Address dst, std::span<const std::byte> bytes) {
  const std::optional<Segment> segment = parseSegment(src, dst, bytes);
  if (!segment) return;
  const SegmentHeader& h = segment->header;
  // Nothing can be sent back to port 0; a segment to port 0 is answered like
  // one to any other closed port (a forwarder decides for a SYN).
  if (h.srcPort == 0) return;
  // The flow is named from our side, so the segment's destination is the local end and its source
  // the remote one.
  const FlowId id{{dst, h.dstPort}, {src, h.srcPort}};
  if (auto connection = demux_.find(id)) {
    // A false return means the connection gives up the flow, as when a new SYN arrives in
    // TIME-WAIT. The entry is removed and the same segment goes on below, where the forwarder can
    // take it as a fresh connection.
    if (connection->onSegment(*segment)) return;
    demux_.remove(id, connection.get());
  }
  // Answering a reset with a reset could set two hosts replying to each other without end.
  if (h.has(kFlagRst)) return;
  if (h.has(kFlagSyn) && !h.has(kFlagAck) && forwarder_.offer(shared_from_this(), id, h)) return;
  sendResetFor(id, *segment);
}

// The reset must look valid to its receiver. If the segment had an ACK, its number becomes our
// sequence number; if not, we acknowledge the whole segment. A bare SYN at 100 takes up one number
// and so gets an ACK of 101.
void TcpProtocol::Impl::sendResetFor(const FlowId& id, const Segment& segment) {
  const SegmentHeader& in = segment.header;
  SegmentHeader out;
  out.srcPort = id.local.port;
  out.dstPort = id.remote.port;
  if (in.has(kFlagAck)) {
    out.seq = in.ack;
    out.flags = kFlagRst;
  } else {
    out.ack = in.seq + segment.length();
    out.flags = kFlagRst | kFlagAck;
  }
  std::array<std::byte, kMaxHeaderSize> header;
  const std::size_t size = buildHeader(header, out, id.local.address, id.remote.address, {});
  transmit(id, std::span(header.data(), size), {});
}

void TcpProtocol::Impl::close() {
  // Aborting comes first because transmit() drops everything once closed_ is set, and the resets
  // would be lost.
  for (const auto& connection : demux_.close())
    connection->abort(base::closedError(), true);
  {
    // Taking the gate exclusively waits for sends in progress, so after this block no call into
    // network_ is running or can start from transmit().
    std::unique_lock lock(gate_);
    closed_ = true;
  }
  timers_.stop();
  forwarder_.close();
}

base::Result<std::unique_ptr<base::StreamConnection>> TcpProtocol::Impl::connect(const base::ContextPtr& ctx,
                                                                                 base::Ipv4Address local,
                                                                                 base::Ipv4Endpoint remote) {
  std::array<std::byte, 2> random;
  base::randomBytes(random);
  // 65536 is a multiple of 16384, so the remainder favours no port.
  const std::uint16_t start = wire::load16(random.data()) % kEphemeralCount;
  Connection::Params params{{{local, 0}, remote}, options_.receiveBuffer, options_.sendBuffer, sack_};
  std::shared_ptr<Connection> connection;
  for (std::uint16_t i = 0; i < kEphemeralCount && !connection; ++i) {
    // Walks the range once from the random start, wrapping at its end. With start 16000 and i 500,
    // the offset is 16500 % 16384 = 116, which gives port 49268.
    params.id.local.port = std::uint16_t(kEphemeralFirst + (start + i) % kEphemeralCount);
    if (demux_.find(params.id)) continue;
    auto candidate = std::make_shared<Connection>(shared_from_this(), params);
    // The find() above merely saves building a connection for a taken port. Another thread may
    // claim the port in between, so the insert has the final word.
    if (demux_.insert(candidate)) connection = std::move(candidate);
  }
  if (!connection) {
    if (std::shared_lock lock(gate_); closed_) return base::closedError();
    return base::Error("no free local port");
  }
  // Opening follows registration so that the reply to our SYN finds the connection in demux_.
  connection->openActive();
  HALVIRVPN_TRY(connection->waitEstablished(ctx));
  return std::unique_ptr<base::StreamConnection>(std::make_unique<TcpStream>(std::move(connection)));
}

void TcpProtocol::Impl::setForwarder(std::size_t receiveWindow, std::size_t maxInFlight, ForwarderHandler handler) {
  // A receive window of zero selects the configured receive buffer size.
  forwarder_.configure(orDefault(receiveWindow, options_.receiveBuffer), maxInFlight, std::move(handler));
}

base::Result<std::unique_ptr<base::StreamConnection>> TcpProtocol::Impl::acceptForwarded(const FlowId& id,
                                                                                         const SegmentHeader& syn,
                                                                                         std::size_t receiveWindow) {
  auto connection = std::make_shared<Connection>(
      shared_from_this(), Connection::Params{id, receiveWindow, options_.sendBuffer, sack_, kForwardedHandshakeLimit});
  const bool registered = demux_.insert(connection);
  // Called whether or not the insert worked, so the forwarder hears of the outcome either way.
  // Since deliver() looks in demux_ first, a repeated SYN after a successful insert reaches this
  // connection instead of being offered again.
  forwarder_.answered(id);
  if (!registered) return base::closedError();
  connection->openPassive(syn);
  // No context bounds this wait; kForwardedHandshakeLimit in the parameters does, through the
  // connection's linger timer.
  HALVIRVPN_TRY(connection->waitEstablished(nullptr));
  return std::unique_ptr<base::StreamConnection>(std::make_unique<TcpStream>(std::move(connection)));
}

// Gives the peer the same reset a closed port would, built from the saved SYN header with an empty
// payload.
void TcpProtocol::Impl::refuseForwarded(const FlowId& id, const SegmentHeader& syn) {
  Segment segment{syn, {}};
  sendResetFor(id, segment);
  forwarder_.answered(id);
}

void TcpProtocol::Impl::transmit(const FlowId& id, std::span<const std::byte> header,
                                 std::span<const std::byte> payload) {
  // The shared lock lets connections send in parallel while holding off close(), which takes it
  // exclusively.
  std::shared_lock lock(gate_);
  if (closed_) return;
  network_.send(id.local.address, id.remote.address, kProtocolTcp, header, payload);
}

void TcpProtocol::Impl::schedule(std::weak_ptr<TimerClient> client, base::Clock::time_point when) {
  timers_.schedule(std::move(client), when);
}

// Grants what is left when the budget can't cover the request: with 100 left, a request for 300
// gets 100 and the next gets 0. A failed exchange reloads left, and the grant is worked out again,
// so threads racing here can't overdraw the budget.
std::size_t TcpProtocol::Impl::reserveReceiveGrowth(std::size_t wanted) {
  std::size_t left = receiveGrowthLeft_.load();
  std::size_t granted;
  do {
    granted = std::min(wanted, left);
  } while (granted > 0 && !receiveGrowthLeft_.compare_exchange_weak(left, left - granted));
  return granted;
}

bool TcpProtocol::Impl::allowChallengeAck(TimePoint now) {
  std::lock_guard lock(challengeMu_);
  // The count starts afresh once a second has passed since the window began. Within one window the
  // 1000th call is still allowed and the 1001st refused, across all connections together.
  if (now - challengeWindowStart_ >= 1s) {
    challengeWindowStart_ = now;
    challengeAcks_ = 0;
  }
  return ++challengeAcks_ <= kChallengeAcksPerSecond;
}

}  // namespace halvirvpn::netstack::tcp
