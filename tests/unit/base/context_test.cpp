#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace halvirvpn::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::background();
  auto parent = Context::withCancel(root);
  auto child = Context::withCancel(parent);
  std::atomic<int> calls = 0;
  child->onCancel([&] { ++calls; });
  auto removed = child->onCancel([&] { calls += 100; });
  child->removeCallback(removed);

  parent->cancel();
  EXPECT_TRUE(child->canceled());
  EXPECT_FALSE(root->done());
  EXPECT_EQ(calls, 1);
  parent->cancel();
  EXPECT_EQ(calls, 1);
  // A callback added after the cancel runs at once.
  child->onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DeadlineIsInheritedAndNeverExtended) {
  auto root = Context::background();
  auto past = Context::withTimeout(root, -1s);
  EXPECT_TRUE(past->deadlineExceeded());
  EXPECT_EQ(past->remaining(), Clock::duration::zero());
  auto child = Context::withTimeout(past, 1h);
  EXPECT_TRUE(child->deadlineExceeded());
  EXPECT_TRUE(child->waitFor(1h));  // returns at the deadline, which has passed

  auto far = Context::withTimeout(root, 1h);
  EXPECT_FALSE(Context::withCancel(far)->done());
  EXPECT_EQ(Context::withCancel(far)->deadline(), far->deadline());
  EXPECT_FALSE(root->remaining());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([ctx] { ctx->cancel(); });
  ctx->wait();
  EXPECT_TRUE(ctx->canceled());
  canceller.join();
}

TEST(Context, ChildReleasedBeforeParent) {
  auto parent = Context::withCancel(Context::background());
  { auto child = Context::withCancel(parent); }
  parent->cancel();  // must not touch the released child
  EXPECT_TRUE(parent->canceled());
}

TEST(Context, ChildOfACanceledParentReleasedOnAnotherThread) {
  auto parent = Context::withCancel(Context::background());
  std::thread([parent] { parent->cancel(); }).join();
  { auto child = Context::withTimeout(parent, 1s); }  // must not wait for a callback that never ran
  EXPECT_TRUE(parent->canceled());
}

TEST(Context, RemovingARunningCallbackWaitsForIt) {
  // What a callback uses is released right after removeCallback, so a
  // callback that is running on another thread must have finished by then.
  auto ctx = Context::withCancel(Context::background());
  std::atomic<bool> started = false, finished = false;
  auto id = ctx->onCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([ctx] { ctx->cancel(); });
  while (!started) std::this_thread::yield();
  ctx->removeCallback(id);
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, CallbacksMayRemoveCallbacks) {
  auto ctx = Context::withCancel(Context::background());
  int ran = 0;
  Context::CallbackId second = 0;
  Context::CallbackId first = ctx->onCancel([&] {
    ++ran;
    ctx->removeCallback(first);   // itself, on the running thread: no wait
    ctx->removeCallback(second);  // one not run yet never runs
  });
  second = ctx->onCancel([&] { ++ran; });
  ctx->cancel();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace halvirvpn::base
