// REGISTRY_POOL: its values, how an instance's connections are shared out, and the start that
// waits for an unreachable database (tries again, says so, gives up only on a stop or a
// failure of another kind). The readiness routes of the real program on LMDB.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "bridge/app/backend.h"
#include "bridge/app/program_settings.h"
#include "bridge/core/readiness.h"
#include "bridge/postgres/start_retry.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"

namespace bridge {
namespace {

EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(RegistryPool, AcceptsFourToAThousandAndShowsAnythingButTheDefault) {
  const std::pair<std::optional<std::string>, std::optional<size_t>> cases[] = {
      {std::nullopt, 8},
      {"8", 8},
      {"4", 4},
      {"1000", 1000},
      {"3", {}},
      {"0", {}},
      {"1001", {}},
      {"-8", {}},
      {"+8", {}},
      {"8 ", {}},
      {"", {}},
      {"eight", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& [given, expected] : cases) {
    std::map<std::string, std::string> env;
    if (given) env["REGISTRY_POOL"] = *given;
    auto settings = readSettings(table(env));
    ASSERT_EQ(settings.has_value(), expected.has_value()) << given.value_or("(unset)");
    if (!settings) {
      EXPECT_EQ(settings.error().message(),
                "REGISTRY_POOL must be a whole number from 4 to 1000, not \"" + *given + "\"");
      continue;
    }
    EXPECT_EQ(settings->registryPool, *expected);
    const std::string line = describeSettings(*settings, quobin::Settings{}, 100);
    EXPECT_EQ(line.find("REGISTRY_POOL"),
              *expected == 8 ? std::string::npos : line.find("REGISTRY_POOL=" + *given));
  }
}

TEST(RegistryPool, SharesLeaveRoomForBothListeners) {
  struct Case {
    size_t connections, registry, live;
  };
  const Case cases[] = {{4, 1, 1}, {5, 2, 1}, {6, 2, 2}, {8, 4, 2}, {20, 16, 2}, {1000, 996, 2}};
  for (const Case& c : cases) {
    const ConnectionShares shares = connectionShares(c.connections);
    EXPECT_EQ(shares.registry, c.registry) << c.connections;
    EXPECT_EQ(shares.live, c.live) << c.connections;
    EXPECT_EQ(shares.registry + shares.live + 2, c.connections);
  }
}

nostr::Error unreachable() {
  return nostr::Error::Wrap("connect: too many clients already", ErrStorageUnavailable());
}

TEST(StartRetry, TriesAgainWhileUnreachableAndSaysSo) {
  std::vector<std::string> log;
  const StartRetry retry{.log = [&](std::string_view line) { log.emplace_back(line); },
                         .first = std::chrono::milliseconds(1),
                         .most = std::chrono::milliseconds(4)};
  int attempts = 0;
  auto opened = openRetrying<int>(retry, "the registry", [&]() -> nostr::Result<int> {
    if (++attempts < 5) return std::unexpected(unreachable());
    return 42;
  });
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, 42);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[0].starts_with(
      "cannot open the registry yet (connect: too many clients already: storage unavailable); "
      "trying again in "))
      << log[0];
  EXPECT_TRUE(log[3].ends_with(" s (attempt 4)")) << log[3];
}

TEST(StartRetry, OtherFailuresEndAtOnce) {
  int attempts = 0;
  auto opened = openRetrying<int>(StartRetry{}, "the registry", [&]() -> nostr::Result<int> {
    ++attempts;
    return nostr::Fail("schema too new");
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "schema too new");
  EXPECT_EQ(attempts, 1);
}

TEST(StartRetry, AStopEndsTheWait) {
  std::stop_source stop;
  const StartRetry retry{
      .stop = stop.get_token(), .first = std::chrono::hours(1), .most = std::chrono::hours(1)};
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  const auto began = std::chrono::steady_clock::now();
  auto opened = openRetrying<int>(retry, "the registry", [&]() -> nostr::Result<int> {
    return std::unexpected(unreachable());
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "stopped while waiting to open the registry");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));
}

TEST(Readiness, NamesThePartsNotReady) {
  Readiness readiness;
  EXPECT_TRUE(readiness.Unready().empty());
  Readiness::Signal& registry = readiness.Add("registry listener");
  Readiness::Signal& updates = readiness.Add("live updates listener");
  EXPECT_EQ(readiness.Unready(),
            (std::vector<std::string>{"registry listener", "live updates listener"}));
  registry.Set(true);
  updates.Set(true);
  EXPECT_TRUE(readiness.Unready().empty());
  registry.Set(false);
  EXPECT_EQ(readiness.Unready(), std::vector<std::string>{"registry listener"});
}

// On LMDB nothing can drop: an instance that serves is live and ready, and /healthz is as ever.
TEST(HealthRoutes, OnLmdbAServingInstanceIsLiveAndReady) {
  bridge_test::TempDir dir;
  bridge_test::TavrinProcess tavrin(dir.path().string(),
                                    {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", "s"}});
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();
  for (const char* path : {"/healthz", "/healthz/live", "/healthz/ready"}) {
    auto answer = bridge_test::httpGet(port, path);
    EXPECT_EQ(answer.status, 200) << path;
    EXPECT_EQ(answer.body, "ok\n") << path;
  }
  EXPECT_EQ(bridge_test::httpGet(port, "/healthz/other").status, 404);
}

// A database that is not there yet: the program waits, says why, and a stop meanwhile is a
// clean stop.
TEST(StartRetry, TheProgramWaitsForTheDatabaseAndStopsCleanlyMeanwhile) {
  bridge_test::TempDir dir;
  const int closed = bridge_test::freeLoopbackPort();
  bridge_test::TavrinProcess tavrin(
      dir.path().string(),
      {{"HOST", "127.0.0.1"},
       {"PORT", "0"},
       {"SECRET", "s"},
       {"REGISTRY_URL", "postgresql://u:hunter2@127.0.0.1:" + std::to_string(closed) + "/db"}});
  auto second = tavrin.WaitForLine("(attempt 2)");
  ASSERT_TRUE(second) << tavrin.allOutput();
  EXPECT_NE(second->find("cannot open the registry yet (connect: "), std::string::npos) << *second;
  EXPECT_FALSE(tavrin.WaitForExit(std::chrono::milliseconds(200)));
  ASSERT_TRUE(tavrin.Signal(SIGTERM));
  EXPECT_EQ(tavrin.WaitForExit(), 0) << tavrin.allOutput();
  EXPECT_EQ(tavrin.allOutput().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace bridge
