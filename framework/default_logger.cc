// The default Logger: one line per call on standard error, "YYYY/MM/DD HH:MM:SS <prefix><message>".

#include <cstdio>
#include <ctime>
#include <mutex>

#include "framework/server.h"

namespace quobin {
namespace {

class StdLogger final : public Logger {
 public:
  explicit StdLogger(std::string prefix) : prefix_(std::move(prefix)) {}

  void Errorf(std::string_view message) override { write(message); }
  void Infof(std::string_view message) override { write(message); }
  void Warningf(std::string_view message) override { write(message); }

 private:
  void write(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line += prefix_;
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    // One fwrite per line under one lock, so lines of concurrent callers never interleave.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

  const std::string prefix_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<Logger> defaultLogger(std::string prefix) {
  return std::make_shared<StdLogger>(std::move(prefix));
}

}  // namespace quobin
