#pragma once
// A clock that a test moves by hand, for code that takes a nostr::Clock. It starts at the real
// time of its creation and moves only by Advance. Safe from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "nostr/clock.h"

namespace tavrin_test {

class FakeClock final : public nostr::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return start_ + std::chrono::nanoseconds(offset_.load());
  }
  void Advance(std::chrono::nanoseconds by) { offset_.fetch_add(by.count()); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
};

}  // namespace tavrin_test
