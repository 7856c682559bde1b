#include "wireguard/keypair.h"

namespace halvirvpn::wireguard {

Keypair::Keypair(const Key& sendKey, const Key& receiveKey, bool initiator, std::uint32_t localIndex,
                 std::uint32_t remoteIndex, Clock::time_point created)
    : sender(sendKey, true),
      receiver(receiveKey, false),
      created(created),
      initiator(initiator),
      localIndex(localIndex),
      remoteIndex(remoteIndex) {}

void Keypairs::install(std::shared_ptr<Keypair> keypair) {
  indices_.bind(owner_, keypair);
  if (keypair->initiator) {
    if (next_) {
      // A session we answered but that was never confirmed: keep it as the
      // previous one in case the peer still uses it.
      drop(previous_);
      previous_ = std::move(next_);
      drop(current_);
    } else {
      drop(previous_);
      previous_ = std::move(current_);
    }
    current_ = std::move(keypair);
  } else {
    // As responder we may not send on the new session until the peer has
    // used it.
    drop(next_);
    next_ = std::move(keypair);
    drop(previous_);
  }
}

bool Keypairs::confirm(const Keypair& used) {
  if (next_.get() != &used) return false;
  drop(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  return true;
}

void Keypairs::clear() {
  drop(current_);
  drop(previous_);
  drop(next_);
}

void Keypairs::drop(std::shared_ptr<Keypair>& slot) {
  if (!slot) return;
  indices_.remove(slot->localIndex);
  slot.reset();
}

}  // namespace halvirvpn::wireguard
