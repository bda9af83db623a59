// The default Logger: one line per call on standard error, "YYYY/MM/DD HH:MM:SS <prefix><message>".

#include "framework/server.h"
#include "nostr/log_line.h"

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
    nostr::writeStderrLine(nostr::formatLogLine(prefix_, message));
  }

  const std::string prefix_;
};

}  // namespace

std::shared_ptr<Logger> defaultLogger(std::string prefix) {
  return std::make_shared<StdLogger>(std::move(prefix));
}

}  // namespace quobin
