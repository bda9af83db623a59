#pragma once
// The source of "now" for code whose behaviour depends on elapsed time (the feed cache lifetime,
// the update pass). Production code uses SystemClock; tests pass a clock they move by hand.
// Implementations must be safe to call from any thread.

#include <chrono>

namespace nostr {

class Clock {
 public:
  virtual ~Clock() = default;
  // A monotonic reading, for measuring lifetimes and delays.
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  // The process-wide instance.
  static const SystemClock& Instance();
};

}  // namespace nostr
