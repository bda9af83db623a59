#pragma once
// The worker pool that runs HTTP handlers and client message tasks off the I/O threads.
//
// `minThreads` workers (one per core) run short tasks. Handlers may block for seconds (a
// registration downloads a feed), so a watchdog adds workers, up to `maxThreads`, when the
// oldest waiting task has waited 100 ms with no worker idle and no task finished during the
// last 100 ms tick: workers blocked on slow work never starve the
// queue for long, while a burst of short tasks does not start a thread each.
// Workers above `minThreads` that stay idle for `idleTimeout` end. Owned by the Server; Submit
// may be called from any thread. The destructor waits for running tasks and drops tasks that
// have not started.
//
// The queue may be bounded (QueueBound): a task offered through SubmitOrHold while the queue is
// full is held, in order, and queued as soon as room frees; its producer is told then, and is
// expected to produce nothing more meanwhile (a connection stops reading). Producers wait, never
// a worker, so a full queue loses nothing and cannot deadlock: workers only drain it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "nostr/thread_annotations.h"

namespace quobin {

// Limits of the queue of tasks not yet started; 0: no limit. A task is always taken into an
// empty queue, whatever its size.
struct QueueBound {
  std::size_t tasks = 0;
  std::size_t bytes = 0;
};

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(std::size_t minThreads, std::size_t maxThreads, std::chrono::milliseconds idleTimeout,
             QueueBound bound = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once the pool is stopping; the task is then dropped. Not held back by the bound.
  bool Submit(Task task);
  // Queues `task` (holding `bytes` of its producer's input) when the queue has room and nothing
  // is held before it, and returns true. Otherwise holds it and returns false; `whenQueued` runs,
  // on a worker thread, once the task is in the queue. A stopping pool drops both.
  bool SubmitOrHold(Task task, std::size_t bytes, Task whenQueued);

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    Clock::time_point since;
    Task task;
    std::size_t bytes = 0;
  };
  struct Held {
    Task task;
    std::size_t bytes;
    Task whenQueued;
  };

  void work();
  void watch();
  void spawnLocked() REQUIRES(mutex_);
  void reapLocked() REQUIRES(mutex_);
  void enqueueLocked(Task task, std::size_t bytes) REQUIRES(mutex_);
  bool hasRoomLocked(std::size_t bytes) const REQUIRES(mutex_);
  // Moves held tasks into the queue while it has room; returns their producers' callbacks.
  std::vector<Task> admitHeldLocked() REQUIRES(mutex_);

  const std::size_t minThreads_;
  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;
  const QueueBound bound_;

  nostr::Mutex mutex_;
  nostr::CondVar wake_{mutex_};
  nostr::CondVar watchdogWake_{mutex_};
  std::deque<Queued> tasks_ GUARDED_BY(mutex_);
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  std::deque<Held> held_ GUARDED_BY(mutex_);
  std::unordered_map<std::thread::id, std::thread> threads_ GUARDED_BY(mutex_);
  std::vector<std::thread> finished_ GUARDED_BY(mutex_);  // to be joined
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  std::size_t completed_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool spawnFailing_ GUARDED_BY(mutex_) = false;
  std::thread watchdog_;
};

}  // namespace quobin
