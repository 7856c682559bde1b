// The crypto workers: threads that seal or open part of a large batch beside
// the send or receive thread that read it, so that one peer's traffic can use
// more than one core while its packets keep their order (the batch's thread
// does everything sequential before and after, and sends or writes the batch
// in order once every chunk is done).
//
// Threads: the pool's workers, started by its constructor and joined by
// stop() (Device::close(), after the send and receive threads) or the
// destructor. A worker sleeps until a batch is split and takes chunks until
// none is left; a batch's own thread takes chunks too, so it never waits for
// a worker busy with the other direction beyond the chunk in hand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace halvirvpn::wireguard {

class AeadLanes;

// Beyond the send and receive threads; a batch has at most this many + 1 chunks.
inline constexpr std::size_t kMaxCryptoWorkers = 3;

// One message of a batch to seal or open in place.
struct AeadItem {
  AeadLanes* lanes = nullptr;
  std::uint64_t counter = 0;
  std::uint8_t* data = nullptr;
  std::size_t length = 0;  // without the tag
  bool done = false;       // sealed, or opened and authentic
};

class CryptoPool {
 public:
  // `packetsPerChunk`: the fewest packets worth a chunk of their own.
  CryptoPool(std::size_t workers, std::size_t packetsPerChunk);
  ~CryptoPool() { stop(); }
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  // Workers for a machine with `hardwareThreads`: see the choice in crypto_pool.cpp.
  static std::size_t workersFor(unsigned hardwareThreads);

  // Seals or opens every item; returns when all are done. Called by one
  // send thread and one receive thread, each with its own items.
  void process(std::span<AeadItem> items);
  void stop();

 private:
  // A batch split into chunks: `next` is the first chunk nobody took yet.
  struct Batch {
    std::span<AeadItem> items;
    std::size_t chunks = 0, next = 0, finished = 0;
  };

  static void runChunk(const Batch& batch, std::size_t chunk, std::size_t participant);
  // Takes the next chunk of the batch; drops the batch from the waiting list
  // when it was the last. Called with mutex_ held.
  std::size_t take(Batch& batch);
  void workerLoop(std::size_t participant);

  const std::size_t packetsPerChunk_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::vector<Batch*> waiting_;  // batches with chunks nobody took: at most one per direction
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace halvirvpn::wireguard
