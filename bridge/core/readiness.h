#pragma once
// Whether this instance should be given traffic, as far as the parts that keep a connection to
// shared state can tell: each such part (a PostgreSQL listener, say) has a signal that it sets
// as its connection comes and goes, and /healthz/ready reads them all. Parts are added during
// start-up; signals are set and read from any thread, without a lock.

#include <atomic>
#include <list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "nostr/thread_annotations.h"

namespace bridge {

class Readiness {
 public:
  class Signal {
   public:
    void Set(bool ready) { ready_.store(ready, std::memory_order_relaxed); }
    bool Get() const { return ready_.load(std::memory_order_relaxed); }

   private:
    std::atomic<bool> ready_{false};
  };

  // A new part, not ready until it says so; the signal lives as long as this.
  Signal& Add(std::string name) {
    nostr::MutexLock lock(mu_);
    return parts_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)),
                      std::forward_as_tuple())
        .second;
  }

  // The parts that are not ready, in the order they were added; empty when all are.
  std::vector<std::string> Unready() const {
    nostr::MutexLock lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, signal] : parts_) {
      if (!signal.Get()) names.push_back(name);
    }
    return names;
  }

 private:
  mutable nostr::Mutex mu_;
  std::list<std::pair<std::string, Signal>> parts_ GUARDED_BY(mu_);
};

}  // namespace bridge
