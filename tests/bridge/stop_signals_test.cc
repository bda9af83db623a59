// The stop signals: the first runs the stop once, a second or the bound passing runs the
// overdue action with its reason, and the systemd unit waits longer than the bound.
#include "bridge/app/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>

namespace bridge {
namespace {

using namespace std::chrono_literals;

// The stop's and the overdue action's arguments, as they come.
struct Heard {
  std::promise<std::string> stop;
  std::promise<std::string> overdue;
};

void watch(StopSignals& signals, Heard& heard, std::chrono::seconds bound) {
  signals.Watch([&heard](std::string_view name) { heard.stop.set_value(std::string(name)); }, bound,
                [&heard](std::string_view why) { heard.overdue.set_value(std::string(why)); });
}

// Waits, bounded, for `promise`'s value; "" when none came.
std::string valueOf(std::future<std::string>& future, std::chrono::seconds wait = 10s) {
  return future.wait_for(wait) == std::future_status::ready ? future.get() : "";
}

TEST(StopSignals, FirstSignalStopsASecondIsOverdue) {
  StopSignals signals;
  Heard heard;
  auto stop = heard.stop.get_future();
  auto overdue = heard.overdue.get_future();
  watch(signals, heard, 60s);
  // To the process, as systemd and a terminal send them: every thread blocks them.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(valueOf(stop), "SIGTERM");
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(valueOf(overdue), "a second SIGINT");
}

TEST(StopSignals, TheBoundPassingIsOverdueAndNoSignalLeavesAtOnce) {
  {
    StopSignals signals;
    Heard heard;
    auto stop = heard.stop.get_future();
    auto overdue = heard.overdue.get_future();
    watch(signals, heard, 1s);
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_EQ(valueOf(stop), "SIGINT");
    EXPECT_EQ(valueOf(overdue), "not done after 1 s");
  }
  // Without a signal the destructor ends the watcher: nothing runs.
  const auto started = std::chrono::steady_clock::now();
  {
    StopSignals signals;
    Heard heard;
    watch(signals, heard, 1s);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(StopSignals, SystemdWaitsLongerThanTheStop) {
  std::ifstream unit(std::string(TAVRIN_SOURCE_DIR) + "/deploy/tavrin.service");
  std::stringstream text;
  text << unit.rdbuf();
  std::smatch match;
  const std::string body = text.str();
  ASSERT_TRUE(std::regex_search(body, match, std::regex("\\nTimeoutStopSec=(\\d+)s\\n")));
  EXPECT_GT(std::stoi(match[1]), kStopLimit.count());
}

}  // namespace
}  // namespace bridge
