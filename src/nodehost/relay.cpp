#include "nodehost/relay.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace halvirvpn::nodehost {
namespace {

using base::Clock;

constexpr std::size_t kStreamBufferBytes = 32768;
constexpr std::size_t kDatagramBufferBytes = 4096;

// The end of a task that another thread waits for.
class Completion {
 public:
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Held by a submitted task's captures: its release reports the task's end,
// whether the task ran or the pool refused it.
struct FinishOnRelease {
  explicit FinishOnRelease(Completion& completion) : completion(completion) {}
  ~FinishOnRelease() { completion.finish(); }
  Completion& completion;
};

// Left uninitialised: the pages of an idle flow's buffer are never touched.
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t size) : bytes_(std::make_unique_for_overwrite<std::byte[]>(size)), size_(size) {}
  std::span<std::byte> all() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_;
};

// A read that ran out its deadline while the other direction kept the flow
// busy waits again; any other failure, or idleness, ends the direction.
template <typename Connection>
base::Result<std::size_t> readWhileBusy(Connection& source, std::span<std::byte> buffer,
                                        const FlowActivity& activity) {
  for (;;) {
    const Clock::time_point deadline = activity.idleAt();
    source.setReadDeadline(deadline);
    auto n = source.read(buffer);
    if (n.ok()) return n;
    const Clock::time_point now = Clock::now();
    if (now < deadline || activity.idle(now)) return n;
  }
}

// True when the source ended in order and its end was passed on.
bool copyStream(base::StreamConnection& destination, base::StreamConnection& source, FlowActivity& activity) {
  const CopyBuffer buffer(kStreamBufferBytes);
  for (;;) {
    const auto n = readWhileBusy(source, buffer.all(), activity);
    if (!n.ok()) return false;
    if (*n == 0) return destination.closeWrite().ok();
    activity.touch();
    destination.setWriteDeadline(activity.idleAt());
    if (!destination.write(buffer.all().first(*n)).ok()) return false;
    activity.touch();
  }
}

void copyDatagrams(base::DatagramConnection& destination, base::DatagramConnection& source, FlowActivity& activity,
                   bool fromClient) {
  const CopyBuffer buffer(kDatagramBufferBytes);
  for (;;) {
    const auto n = readWhileBusy(source, buffer.all(), activity);
    if (!n.ok()) return;
    activity.carried(fromClient);
    destination.setWriteDeadline(activity.idleAt());
    if (!destination.write(buffer.all().first(*n)).ok()) return;
  }
}

}  // namespace

void relayStream(platform::WorkerPool& pool, base::StreamConnection& client, base::StreamConnection& outbound,
                 FlowActivity& activity) {
  auto abortBoth = [&] {
    client.abort();
    outbound.abort();
  };
  // A client that resets while its direction waits on the outbound side
  // (a server that stopped reading) ends the flow at once.
  client.onFailure([&outbound] { outbound.abort(); });
  Completion toClient;
  const bool started = pool.trySubmit(
      [release = std::make_shared<FinishOnRelease>(toClient), &client, &outbound, &activity, &abortBoth] {
        if (!copyStream(client, outbound, activity)) abortBoth();
      });
  if (!started || !copyStream(outbound, client, activity)) abortBoth();
  toClient.wait();
  client.onFailure(nullptr);
  client.close();
  outbound.close();
}

void relayDatagrams(platform::WorkerPool& pool, base::DatagramConnection& client, base::DatagramConnection& outbound,
                    FlowActivity& activity) {
  // Whichever direction ends first ends the flow; closing makes the other's
  // read fail at once.
  auto endFlow = [&] {
    outbound.close();
    client.close();
  };
  Completion toClient;
  const bool started = pool.trySubmit(
      [release = std::make_shared<FinishOnRelease>(toClient), &client, &outbound, &activity, &endFlow] {
        copyDatagrams(client, outbound, activity, false);
        endFlow();
      });
  if (started) copyDatagrams(outbound, client, activity, true);
  endFlow();
  toClient.wait();
}

}  // namespace halvirvpn::nodehost
