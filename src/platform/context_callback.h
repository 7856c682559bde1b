// Runs a function when a context is cancelled, for as long as it is
// registered: the way a blocking system wait learns of the cancellation.
#pragma once

#include <functional>

#include "base/context.h"

namespace halvirvpn::platform {

class ContextCallback {
 public:
  ContextCallback(const base::ContextPtr& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx->onCancel(std::move(fn))) {}
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;
  // Returns once a callback running on another thread has finished.
  ~ContextCallback() { ctx_->removeCallback(id_); }

 private:
  base::ContextPtr ctx_;
  base::Context::CallbackId id_;
};

}  // namespace halvirvpn::platform
