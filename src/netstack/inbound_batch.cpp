#include "netstack/inbound_batch.h"

#include <utility>

namespace halvirvpn::netstack {
namespace {

thread_local InboundBatch* openBatch = nullptr;

}  // namespace

InboundBatch::InboundBatch() : outermost_(openBatch == nullptr) {
  if (outermost_) openBatch = this;
}

InboundBatch::~InboundBatch() {
  if (!outermost_) return;
  // Deferred work sends; it does not receive, so it defers nothing more,
  // but a batch that closes runs whatever is deferred until none is left.
  while (!deferred_.empty())
    for (auto& work : std::exchange(deferred_, {})) work();
  openBatch = nullptr;
}

bool InboundBatch::open() { return openBatch != nullptr; }

void InboundBatch::defer(std::function<void()> work) { openBatch->deferred_.push_back(std::move(work)); }

}  // namespace halvirvpn::netstack
