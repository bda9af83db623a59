#pragma once
// The threads this test process runs now, for tests that show work waits without a thread.

#include <cstddef>
#include <filesystem>
#include <iterator>

namespace tavrin_test {

inline std::size_t threadsOfThisProcess() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

}  // namespace tavrin_test
