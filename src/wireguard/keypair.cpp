#include "wireguard/keypair.h"

namespace halvirvpn::wireguard {

AeadLanes::AeadLanes(const Key& key, bool encrypt) : key_(key), encrypt_(encrypt) {
  lanes_[0] = std::make_unique<AeadContext>(key_);
}

bool AeadLanes::run(std::size_t participant, std::uint64_t counter, std::uint8_t* data, std::size_t length) {
  std::unique_ptr<AeadContext>& lane = lanes_[participant];
  if (!lane) lane = std::make_unique<AeadContext>(key_);
  return encrypt_ ? lane->seal(counter, data, length) : lane->open(counter, data, length);
}

Keypair::Keypair(const Key& sendKey, const Key& receiveKey, bool initiator, std::uint32_t localIndex,
                 std::uint32_t remoteIndex, Clock::time_point created)
    : sender(sendKey),
      sealers(sendKey, true),
      openers(receiveKey, false),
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
