#include "wireguard/crypto_pool.h"

#include <algorithm>

#include "wireguard/keypair.h"

namespace halvirvpn::wireguard {

CryptoPool::CryptoPool(std::size_t workers, std::size_t packetsPerChunk)
    : packetsPerChunk_(std::max<std::size_t>(packetsPerChunk, 1)) {
  workers = std::min(workers, kMaxCryptoWorkers);
  for (std::size_t k = 1; k <= workers; ++k) workers_.emplace_back([this, k] { workerLoop(k); });
}

// One per core beyond the two that the send and receive threads keep busy
// when traffic flows both ways. On two cores (engine-pair, both engines in
// one process, one way) a worker made the sender outrun the receiver: loss
// went from 1-8 % to 18-38 % and the CPU time per delivered packet from
// 3.4-3.5 us to 3.8-4.6 us.
std::size_t CryptoPool::workersFor(unsigned hardwareThreads) {
  return std::min<std::size_t>(hardwareThreads > 2 ? hardwareThreads - 2 : 0, kMaxCryptoWorkers);
}

void CryptoPool::process(std::span<AeadItem> items) {
  const std::size_t chunks = std::min(workers_.size() + 1, items.size() / packetsPerChunk_);
  if (chunks <= 1) {
    runChunk({items, 1}, 0, 0);
    return;
  }
  Batch batch{items, chunks};
  std::unique_lock lock(mutex_);
  waiting_.push_back(&batch);
  wake_.notify_all();
  while (batch.next < batch.chunks) {
    const std::size_t chunk = take(batch);
    lock.unlock();
    runChunk(batch, chunk, 0);
    lock.lock();
    ++batch.finished;
  }
  finished_.wait(lock, [&] { return batch.finished == batch.chunks; });
}

void CryptoPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void CryptoPool::runChunk(const Batch& batch, std::size_t chunk, std::size_t participant) {
  const std::size_t size = batch.items.size();
  for (std::size_t i = chunk * size / batch.chunks; i < (chunk + 1) * size / batch.chunks; ++i) {
    AeadItem& item = batch.items[i];
    item.done = item.lanes->run(participant, item.counter, item.data, item.length);
  }
}

std::size_t CryptoPool::take(Batch& batch) {
  const std::size_t chunk = batch.next++;
  if (batch.next == batch.chunks) std::erase(waiting_, &batch);
  return chunk;
}

void CryptoPool::workerLoop(std::size_t participant) {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Batch& batch = *waiting_.front();
    const std::size_t chunk = take(batch);
    lock.unlock();
    runChunk(batch, chunk, participant);
    lock.lock();
    if (++batch.finished == batch.chunks) finished_.notify_all();
  }
}

}  // namespace halvirvpn::wireguard
