#pragma once
// The worker pool that runs HTTP handlers and client message tasks off the I/O threads.
//
// Handlers may block for seconds (a registration downloads a feed), so the pool grows on demand:
// a task that finds no idle worker gets a new thread, up to `maxThreads`; beyond that tasks wait
// in order. Workers above `minThreads` that stay idle for `idleTimeout` end. Owned by the
// Server; Submit may be called from any thread. The destructor waits for running tasks and
// drops tasks that have not started.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quobin {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(std::size_t minThreads, std::size_t maxThreads,
             std::chrono::milliseconds idleTimeout);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once the pool is stopping; the task is then dropped.
  bool Submit(Task task);

 private:
  void work();
  void spawnLocked();
  void reapLocked();

  const std::size_t minThreads_;
  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTimeout_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;                                 // GUARDED_BY(mutex_)
  std::unordered_map<std::thread::id, std::thread> threads_;  // GUARDED_BY(mutex_)
  std::vector<std::thread> finished_;                     // GUARDED_BY(mutex_): to be joined
  std::size_t idle_ = 0;                                  // GUARDED_BY(mutex_)
  bool stopping_ = false;                                 // GUARDED_BY(mutex_)
};

}  // namespace quobin
