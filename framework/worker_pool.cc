#include "framework/worker_pool.h"

namespace quobin {

WorkerPool::WorkerPool(std::size_t minThreads, std::size_t maxThreads,
                       std::chrono::milliseconds idleTimeout)
    : minThreads_(minThreads), maxThreads_(std::max(minThreads, maxThreads)),
      idleTimeout_(idleTimeout) {}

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
  }
  for (auto& thread : all) thread.join();
}

bool WorkerPool::Submit(Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  reapLocked();
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
  } else if (threads_.size() < maxThreads_) {
    spawnLocked();
  } else {
    wake_.notify_one();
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

void WorkerPool::work() {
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
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy captured state outside the lock
    lock.lock();
    if (stopping_) return;
  }
}

}  // namespace quobin
