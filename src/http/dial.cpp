/*
 * Puts a one-time loopback listener in front of a ready connection and joins the two in a relay
 * flow. start() registers the listener with the relay's watcher, and once the library connects,
 * takeLibraryConnection() moves both streams into the relay. Until then this object owns the
 * connection; afterwards it keeps only the flow's id, and the destructor releases whichever it
 * holds.
 */
#include "http/dial.h"

#include <chrono>

namespace halvirvpn::http {
namespace {

// The relay ends a flow that carried nothing for this long; the library's
// own time limits end an exchange well before.
constexpr auto kIdleLimit = std::chrono::hours(1);

}  // namespace

base::Result<std::unique_ptr<DialRelay>> DialRelay::start(std::shared_ptr<relay::Relay> relay,
                                                          std::unique_ptr<base::StreamConnection> connection) {
  auto rendezvous = platform::LoopbackRendezvous::open();
  if (!rendezvous) {
    connection->close();
    return rendezvous.error();
  }
  std::unique_ptr<DialRelay> dial(new DialRelay(std::move(relay), std::move(connection), std::move(*rendezvous)));
  auto& watcher = dial->relay_->watcher();
  auto token = watcher.add(dial->rendezvous_.listener(), [self = dial.get()] { self->takeLibraryConnection(); });
  // Returning here destroys `dial`, whose destructor closes the connection; listening_ is still
  // unset, so no removal is tried.
  if (!token) return token.error();
  dial->listening_ = *token;
  // Armed only after listening_ is set, because the callback reads it on the watcher's thread.
  watcher.arm(*token, platform::SocketWatcher::kReadable);
  return dial;
}

DialRelay::DialRelay(std::shared_ptr<relay::Relay> relay, std::unique_ptr<base::StreamConnection> connection,
                     platform::LoopbackRendezvous rendezvous)
    : relay_(std::move(relay)), rendezvous_(std::move(rendezvous)), connection_(std::move(connection)) {}

DialRelay::~DialRelay() {
  // Waits for a take in progress: nothing runs on this object afterwards.
  if (listening_) relay_->watcher().remove(*listening_);
  // Locked only after remove(): a take in progress needs mu_ to finish, so holding it during that
  // wait could deadlock.
  std::lock_guard lock(mu_);
  if (flow_) relay_->end(*flow_);
  if (connection_) connection_->close();
}

void DialRelay::takeLibraryConnection() {
  auto accepted = rendezvous_.tryAccept();
  if (!accepted) {
    if (base::wouldBlock(accepted.error())) relay_->watcher().arm(*listening_, platform::SocketWatcher::kReadable);
    return;
  }
  std::lock_guard lock(mu_);
  flow_ = relay_->addStream(platform::adoptStream(std::move(*accepted)), std::move(connection_),
                            std::make_unique<relay::FlowActivity>(kIdleLimit), nullptr);
}

}  // namespace halvirvpn::http
