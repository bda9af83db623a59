// A relay on the framework for load tests: it accepts every correctly signed event, stores
// nothing and answers every query with no events, so what the load generator measures is the
// framework itself (connections, REQ handling, fan-out). Listens on HOST:PORT like the bridge.

#include <sys/resource.h>

#include <cstdio>

#include "framework/server.h"
#include "tests/support/null_relay.h"

namespace {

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
  tavrin_test::NullRelay relay("load-test");
  auto result = quobin::Start(relay);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
