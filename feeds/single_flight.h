#pragma once
// One piece of work per key at a time, its result shared by every caller that asks for the
// same key while it runs: a thousand callers of one feed URL cause one download, and all get
// the same result or the same error. Nothing is kept once the work is done; callers that come
// later start anew. Safe from any thread; the work runs on the first caller's thread, outside
// the lock.

#include <functional>
#include <future>
#include <string>
#include <unordered_map>

#include "nostr/thread_annotations.h"

namespace feeds {

template <typename Value>
class SingleFlight {
 public:
  Value Do(const std::string& key, const std::function<Value()>& work) {
    nostr::MutexLock lock(mutex_);
    if (auto running = calls_.find(key); running != calls_.end()) {
      std::shared_future<Value> shared = running->second;
      lock.Unlock();
      return shared.get();
    }
    std::promise<Value> promise;
    calls_.emplace(key, promise.get_future().share());
    lock.Unlock();
    Value result = work();
    lock.Lock();
    calls_.erase(key);
    lock.Unlock();
    promise.set_value(result);
    return result;
  }

 private:
  nostr::Mutex mutex_;
  std::unordered_map<std::string, std::shared_future<Value>> calls_ GUARDED_BY(mutex_);
};

}  // namespace feeds
