#include "framework/worker_pool.h"

#include <algorithm>

#include "framework/metrics.h"

namespace quobin {
namespace {

constexpr std::chrono::milliseconds kWatchTick{100};
// A task that waited this long means the workers are busy with slow work: add more.
constexpr std::chrono::milliseconds kLongWait{100};
constexpr std::size_t kGrowthPerTick = 16;

}  // namespace

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads,
                       std::chrono::milliseconds idleTimeout)
    : minThreads_(std::max<std::size_t>(1, minThreads)),
      maxThreads_(std::max(minThreads_, maxThreads)),
      idleTimeout_(idleTimeout),
      watchdog_([this] { watch(); }) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
    for (auto& [id, thread] : threads_) all.push_back(std::move(thread));
    threads_.clear();
    for (auto& thread : finished_) all.push_back(std::move(thread));
    finished_.clear();
    wake_.notify_all();
    watchdogWake_.notify_all();
  }
  watchdog_.join();
  for (auto& thread : all) thread.join();
}

bool WorkerPool::Submit(Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  reapLocked();
  tasks_.push_back(Queued{Clock::now(), std::move(task)});
  if (idle_ > 0) {
    wake_.notify_one();
  } else if (threads_.size() < minThreads_) {
    spawnLocked();
  }
  return true;
}

void WorkerPool::spawnLocked() {
  std::thread thread([this] { work(); });
  std::thread::id id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

void WorkerPool::reapLocked() {
  for (auto& thread : finished_) thread.join();
  finished_.clear();
}

void WorkerPool::watch() {
  std::unique_lock lock(mutex_);
  std::size_t lastCompleted = completed_;
  while (!stopping_) {
    watchdogWake_.wait_for(lock, kWatchTick);
    if (stopping_) return;
    bool progressed = completed_ != lastCompleted;
    lastCompleted = completed_;
    if (tasks_.empty() || idle_ > 0) continue;
    auto waited = Clock::now() - tasks_.front().since;
    // Workers that finish tasks are busy, not blocked: more threads would only contend.
    bool starving = waited > kLongWait && !progressed;
    if (!starving) continue;
    std::size_t room = maxThreads_ - std::min(maxThreads_, threads_.size());
    for (std::size_t n = std::min({room, tasks_.size(), kGrowthPerTick}); n > 0; --n) {
      spawnLocked();
    }
  }
}

void WorkerPool::work() {
  // Counted from start to every return.
  struct Counted {
    Counted() { metricsSink().WorkerThreadsChanged(1); }
    ~Counted() { metricsSink().WorkerThreadsChanged(-1); }
  } counted;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      bool woke = wake_.wait_for(lock, idleTimeout_, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (stopping_) return;
      if (!woke && threads_.size() > minThreads_) {
        // Idle too long: hand our own thread object over to be joined by the next caller.
        auto self = threads_.find(std::this_thread::get_id());
        if (self != threads_.end()) {
          finished_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
      continue;
    }
    metricsSink().TaskWaited(Clock::now() - tasks_.front().since);
    Task task = std::move(tasks_.front().task);
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy captured state outside the lock
    lock.lock();
    ++completed_;
    if (stopping_) return;
  }
}

}  // namespace quobin
