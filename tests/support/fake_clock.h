#pragma once
// A clock that a test moves by hand, for code that takes a nostr::Clock. It starts at the real
// time of its creation and moves only by Advance, its time of day with it. Safe from any thread.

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
  nostr::Timestamp Wall() const override {
    const int64_t nanos = int64_t{wallStart_.nanos} + offset_.load();
    const int64_t seconds = nanos >= 0 ? nanos / kSecond : -((-nanos + kSecond - 1) / kSecond);
    return nostr::Timestamp::FromUnix(wallStart_.seconds + seconds,
                                      static_cast<uint32_t>(nanos - seconds * kSecond));
  }
  void Advance(std::chrono::nanoseconds by) { offset_.fetch_add(by.count()); }

 private:
  static constexpr int64_t kSecond = 1'000'000'000;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const nostr::Timestamp wallStart_ = nostr::Timestamp::Now();
  std::atomic<int64_t> offset_{0};
};

}  // namespace tavrin_test
