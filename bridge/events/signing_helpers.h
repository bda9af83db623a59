#pragma once
// A fixed set of threads that sign a batch beside its caller, each woken at most once per batch.
//
// The helper loops start once, on threads of a worker pool given to them alone, and sleep until
// a batch is offered. Run cuts a batch into a few contiguous chunks per taker (the caller and
// the helpers idle at that moment), which they claim in turn, so a batch costs one wake-up per
// helper that takes part, never one per item; when every helper is busy (many feeds signing at
// once), the caller does the whole batch alone, with no hand-off at all. The caller also takes
// the chunks of a helper that has not woken yet, so a batch never waits for a helper to start.
// Run may be called from any number of threads at once.

#include <cstddef>
#include <functional>
#include <memory>

namespace quobin {
class WorkerPool;
}

namespace bridge {

class SigningHelpers {
 public:
  // The work of the items [begin, end) of a batch.
  using Work = std::function<void(std::size_t begin, std::size_t end)>;

  // Starts `threads` helper loops on `pool`, which must outlive the helpers and have at least
  // that many threads free for them.
  SigningHelpers(quobin::WorkerPool& pool, std::size_t threads);
  // Ends the helper loops (none may be in Run) and waits for those that started.
  ~SigningHelpers();
  SigningHelpers(const SigningHelpers&) = delete;
  SigningHelpers& operator=(const SigningHelpers&) = delete;

  // Runs `work` over [0, n), each item once, in chunks of at least `minPerChunk` items, on the
  // calling thread and on idle helpers; returns when every item is done.
  void Run(std::size_t n, std::size_t minPerChunk, const Work& work);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace bridge
