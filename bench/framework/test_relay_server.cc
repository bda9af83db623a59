// A relay on the framework for load tests: it accepts every correctly signed event, stores
// nothing and answers every query with no events, so what the load generator measures is the
// framework itself (connections, REQ handling, fan-out). Listens on HOST:PORT like the bridge.

#include <sys/resource.h>

#include <cstdio>

#include "framework/server.h"

namespace {

class NullRelay final : public quobin::Relay, public quobin::Storage {
 public:
  bool AcceptEvent(const quobin::Event&) override { return true; }
  quobin::Status Init() override { return {}; }
  std::string Name() override { return "load-test"; }
  void OnInitialized(quobin::Server&) override {}
  quobin::Storage& Storage() override { return *this; }

  quobin::Status DeleteEvent(const std::string&, const std::string&) override { return {}; }
  quobin::Result<std::vector<quobin::Event>> QueryEvents(quobin::Filter&) override {
    return std::vector<quobin::Event>{};
  }
  quobin::Status SaveEvent(const quobin::Event&) override { return {}; }
};

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main() {
  raiseDescriptorLimit();
  NullRelay relay;
  auto result = quobin::Start(relay);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
