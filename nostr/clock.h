#pragma once
// The source of "now" for code whose behaviour depends on elapsed time (the feed cache lifetime,
// the update pass) or on the time of day (events stamped with the time of a query). Production
// code uses SystemClock; tests pass a clock they move by hand. Implementations must be safe to
// call from any thread.

#include <chrono>

#include "nostr/timestamp.h"

namespace nostr {

class Clock {
 public:
  virtual ~Clock() = default;
  // A monotonic reading, for measuring lifetimes and delays.
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // The time of day, as events carry it.
  virtual Timestamp Wall() const { return Timestamp::Now(); }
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
