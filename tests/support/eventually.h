#pragma once
// The one bounded poll of the tests: waits until a condition holds or the time runs out.

#include <chrono>
#include <thread>

namespace tavrin_test {

// Waits, bounded, until `done` holds; false when the time runs out first.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tavrin_test
