// Inbound packets that arrive together: whoever injects packets into a
// stack (link_endpoint.h) may open a batch on its thread around a run of
// packets that were all waiting at once. Work that may wait for the end of
// the run defers itself here and runs, on the same thread, when the batch
// closes: TCP acknowledges the data of a batch once, cumulatively, instead
// of once per second segment (tcp/tcb.h).
#pragma once

#include <functional>
#include <vector>

namespace halvirvpn::netstack {

class InboundBatch {
 public:
  // Opens a batch on this thread, unless one is open already.
  InboundBatch();
  // The batch this opened closes: its deferred work runs.
  ~InboundBatch();
  InboundBatch(const InboundBatch&) = delete;
  InboundBatch& operator=(const InboundBatch&) = delete;

  // Whether a batch is open on this thread.
  static bool open();
  // Runs `work` when this thread's open batch closes.
  static void defer(std::function<void()> work);

 private:
  std::vector<std::function<void()>> deferred_;
  bool outermost_;
};

}  // namespace halvirvpn::netstack
