#include "bridge/events/signing_helpers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>

#include "framework/worker_pool.h"
#include "nostr/thread_annotations.h"

namespace bridge {

namespace {

constexpr std::size_t kChunksPerTaker = 4;

// One call of Run: its chunks are claimed in turn, by the caller and the helpers it was offered
// to.
struct Batch {
  const SigningHelpers::Work* work = nullptr;
  std::size_t n = 0;
  std::size_t chunks = 1;
  std::size_t chunkSize = 0;
  std::atomic<std::size_t> next{0};
  // Helpers inside the batch; read and written only under the helpers' mutex.
  std::size_t inside = 0;

  void Drain() {
    for (std::size_t c; (c = next.fetch_add(1)) < chunks;) {
      (*work)(c * chunkSize, std::min(n, (c + 1) * chunkSize));
    }
  }
};

}  // namespace

// Shared with the helper loops, which may start after the helpers are gone when the pool was
// busy: they then find `stopping` and end at once.
struct SigningHelpers::Shared {
  nostr::Mutex mu;
  std::condition_variable_any offered;       // over mu: helpers wait for a batch
  std::condition_variable_any left;          // over mu: a batch's helpers left it, or a loop ended
  std::deque<Batch*> offers GUARDED_BY(mu);  // one entry per helper a batch was granted
  std::size_t idle GUARDED_BY(mu) = 0;       // helpers running and not granted to a batch
  std::size_t running GUARDED_BY(mu) = 0;    // helper loops started and not ended
  bool stopping GUARDED_BY(mu) = false;

  void Loop() {
    nostr::MutexLock lock(mu);
    if (stopping) return;
    ++running;
    ++idle;
    for (;;) {
      offered.wait(mu, [this]() REQUIRES(mu) { return stopping || !offers.empty(); });
      if (stopping) break;
      Batch* batch = offers.front();
      offers.pop_front();
      ++batch->inside;
      lock.Unlock();
      batch->Drain();
      lock.Lock();
      ++idle;
      if (--batch->inside == 0) left.notify_all();
    }
    --idle;
    --running;
    left.notify_all();
  }
};

SigningHelpers::SigningHelpers(quobin::WorkerPool& pool, std::size_t threads)
    : shared_(std::make_shared<Shared>()) {
  for (std::size_t i = 0; i < threads; ++i) {
    (void)pool.Submit([shared = shared_] { shared->Loop(); });
  }
}

SigningHelpers::~SigningHelpers() {
  nostr::MutexLock lock(shared_->mu);
  shared_->stopping = true;
  shared_->offered.notify_all();
  shared_->left.wait(shared_->mu, [this]() REQUIRES(shared_->mu) { return shared_->running == 0; });
}

void SigningHelpers::Run(std::size_t n, std::size_t minPerChunk, const Work& work) {
  if (n == 0) return;
  Shared& shared = *shared_;
  Batch batch;
  batch.work = &work;
  batch.n = n;
  batch.chunkSize = n;
  const std::size_t wanted = (n - 1) / std::max<std::size_t>(1, minPerChunk);
  std::size_t granted = 0;
  if (wanted > 0) {
    nostr::MutexLock lock(shared.mu);
    granted = std::min(wanted, shared.idle);
    shared.idle -= granted;
    // A few chunks per taker rather than one: a helper that wakes late, or is preempted, leaves
    // its remaining chunks to the others instead of holding the batch up. Laid out before the
    // batch is offered: a helper reads it once it took the offer, under this lock.
    if (granted > 0) {
      batch.chunkSize = std::max<std::size_t>(1, n / ((granted + 1) * kChunksPerTaker));
      batch.chunks = (n + batch.chunkSize - 1) / batch.chunkSize;
    }
    for (std::size_t i = 0; i < granted; ++i) shared.offers.push_back(&batch);
  }
  for (std::size_t i = 0; i < granted; ++i) shared.offered.notify_one();
  batch.Drain();
  if (granted == 0) return;
  // Every chunk is claimed now: offers no helper took are taken back, and the helpers that took
  // one are waited for, since the batch lives on this stack.
  nostr::MutexLock lock(shared.mu);
  const std::size_t before = shared.offers.size();
  std::erase(shared.offers, &batch);
  shared.idle += before - shared.offers.size();
  shared.left.wait(shared.mu, [&]() REQUIRES(shared.mu) { return batch.inside == 0; });
}

}  // namespace bridge
