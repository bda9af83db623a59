#include "framework/worker_pool.h"

#include <algorithm>
#include <system_error>

#include "framework/metrics.h"
#include "nostr/log_line.h"

namespace quobin {
namespace {

constexpr std::chrono::milliseconds kWatchTick{100};
// A task that waited this long means the workers are busy with slow work: add more.
constexpr std::chrono::milliseconds kLongWait{100};
// Spreads growth over several ticks: going from 4 to 64 threads takes at least four.
constexpr std::size_t kGrowthPerTick = 16;

// The last guard of a worker: the pool's users catch what their tasks throw and answer for it
// (a 500, a notice); what still escapes ends that task, logged, and the worker goes on.
void runGuarded(WorkerPool::Task& task) {
  try {
    task();
  } catch (const std::exception& error) {
    nostr::writeStderrLine(nostr::formatLogLine(
        "worker pool: ", std::string("internal error in a task: ") + error.what()));
  } catch (...) {
    nostr::writeStderrLine(
        nostr::formatLogLine("worker pool: ", "internal error in a task: unknown exception"));
  }
}

}  // namespace

// Starts only the watchdog; workers appear with the first tasks. Limits of 0 and 0 become 1 and 1.
// The member order matters: maxThreads_ reads minThreads_, and watchdog_ is declared last so that
// its thread finds the other members built.
WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads,
                       std::chrono::milliseconds idleTimeout, QueueBound bound)
    : minThreads_(std::max<std::size_t>(1, minThreads)),
      maxThreads_(std::max(minThreads_, maxThreads)),
      idleTimeout_(idleTimeout),
      bound_(bound),
      watchdog_([this] { watch(); }) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  std::deque<Queued> dropped;
  std::deque<Held> droppedHeld;
  {
    nostr::MutexLock lock(mutex_);
    stopping_ = true;
    // Destroyed outside the lock: a task's captures may own what submits to this pool.
    dropped.swap(tasks_);
    droppedHeld.swap(held_);
    for (auto& [id, thread] : threads_) all.push_back(std::move(thread));
    threads_.clear();
    for (auto& thread : finished_) all.push_back(std::move(thread));
    finished_.clear();
    wake_.SignalAll();
    watchdogWake_.SignalAll();
  }
  watchdog_.join();
  for (auto& thread : all) thread.join();
}

bool WorkerPool::Submit(Task task) {
  nostr::MutexLock lock(mutex_);
  if (stopping_) return false;
  enqueueLocked(std::move(task), 0);
  return true;
}

bool WorkerPool::SubmitOrHold(Task task, std::size_t bytes, Task whenQueued) {
  nostr::MutexLock lock(mutex_);
  if (stopping_) return false;
  if (held_.empty() && hasRoomLocked(bytes)) {
    enqueueLocked(std::move(task), bytes);
    return true;
  }
  held_.push_back(Held{std::move(task), bytes, std::move(whenQueued)});
  return false;
}

// With a limit of 1000 bytes and 800 queued, a task of 300 must wait. The empty-queue rule comes
// first so that a task above the limit is not held forever.
bool WorkerPool::hasRoomLocked(std::size_t bytes) const {
  if (tasks_.empty()) return true;
  if (bound_.tasks > 0 && tasks_.size() >= bound_.tasks) return false;
  return bound_.bytes == 0 || queuedBytes_ + bytes <= bound_.bytes;
}

void WorkerPool::enqueueLocked(Task task, std::size_t bytes) {
  reapLocked();
  tasks_.push_back(Queued{Clock::now(), std::move(task), bytes});
  queuedBytes_ += bytes;
  if (idle_ > 0) {
    wake_.Signal();
  } else if (threads_.size() < minThreads_) {
    spawnLocked();
  }
}

// Stops at the first held task that does not fit, even if a later one would, to keep their order.
// The callbacks are returned rather than run because they may submit again, which would lock the
// mutex twice.
std::vector<WorkerPool::Task> WorkerPool::admitHeldLocked() {
  std::vector<Task> callbacks;
  while (!held_.empty() && hasRoomLocked(held_.front().bytes)) {
    Held next = std::move(held_.front());
    held_.pop_front();
    enqueueLocked(std::move(next.task), next.bytes);
    if (next.whenQueued) callbacks.push_back(std::move(next.whenQueued));
  }
  return callbacks;
}

void WorkerPool::spawnLocked() {
  // Without a thread to be had (the system's limit), the tasks wait for the workers there are,
  // and the watchdog tries again at its next tick; the first failure of a run is logged.
  try {
    std::thread thread([this] { work(); });
    std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
    spawnFailing_ = false;
  } catch (const std::system_error& error) {
    if (!spawnFailing_) {
      nostr::writeStderrLine(nostr::formatLogLine(
          "worker pool: ", std::string("cannot start a worker: ") + error.what()));
    }
    spawnFailing_ = true;
  }
}

// Joining under the mutex cannot deadlock on it: a retiring worker enters finished_ while holding
// the mutex and never takes it again.
void WorkerPool::reapLocked() {
  for (auto& thread : finished_) thread.join();
  finished_.clear();
}

void WorkerPool::watch() {
  nostr::MutexLock lock(mutex_);
  std::size_t lastCompleted = completed_;
  while (!stopping_) {
    watchdogWake_.WaitUntil(std::chrono::steady_clock::now() + kWatchTick);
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
  nostr::MutexLock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      const auto idleUntil = std::chrono::steady_clock::now() + idleTimeout_;
      bool woke = true;
      while (woke && !stopping_ && tasks_.empty()) woke = wake_.WaitUntil(idleUntil);
      woke = woke || stopping_ || !tasks_.empty();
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
    queuedBytes_ -= tasks_.front().bytes;
    tasks_.pop_front();
    std::vector<Task> admitted = admitHeldLocked();
    lock.Unlock();
    for (Task& producer : admitted) producer();
    admitted.clear();
    runGuarded(task);
    task = nullptr;  // destroy captured state outside the lock
    lock.Lock();
    ++completed_;
    if (stopping_) return;
  }
}

}  // namespace quobin
