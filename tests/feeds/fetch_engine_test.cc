#include "feeds/fetch_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "feeds/curl_fetcher.h"
#include "nostr/thread_annotations.h"
#include "tests/support/crowd_server.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/process_threads.h"

namespace feeds {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tavrin_test::CrowdOptions;
using tavrin_test::CrowdServer;
using tavrin_test::eventually;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureResponse;
using ::testing::HasSubstr;

// The descriptors this process may open, raised to the hard limit.
std::size_t descriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

FetchOptions withDeadline(milliseconds total) {
  FetchOptions options;
  options.totalTimeout = total;
  return options;
}

// The results of transfers started without waiting, gathered from the engine thread; the
// callbacks share them, so a transfer that ends after its test cannot write into nothing.
class Outcomes {
 public:
  FetchDone Collector() {
    return [state = state_](nostr::Result<HttpResponse> result) {
      nostr::MutexLock lock(state->mutex);
      state->results.push_back(std::move(result));
    };
  }
  std::size_t Count() {
    nostr::MutexLock lock(state_->mutex);
    return state_->results.size();
  }
  std::vector<nostr::Result<HttpResponse>> Take() {
    nostr::MutexLock lock(state_->mutex);
    return std::move(state_->results);
  }

 private:
  struct State {
    nostr::Mutex mutex;
    std::vector<nostr::Result<HttpResponse>> results GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(FetchEngineTest, ThousandsOfDownloadsInFlightHoldOneThread) {
  // Each download holds a descriptor here and one in the server.
  const std::size_t downloads = std::min<std::size_t>(2000, (descriptorLimit() - 200) / 2);
  EngineLimits limits;
  const std::size_t addresses = (downloads + limits.maxPerHost - 1) / limits.maxPerHost;
  CrowdServer server(
      CrowdOptions{.addresses = tavrin_test::loopbackAddresses(addresses), .holdUntil = downloads});
  const std::size_t before = tavrin_test::threadsOfThisProcess();
  FetchEngine engine(limits);
  CurlFetcher client(engine, withDeadline(seconds(60)));
  Outcomes outcomes;
  for (std::size_t i = 0; i < downloads; ++i) {
    client.StartGet(server.Url(i % addresses, "/feed?" + std::to_string(i)), outcomes.Collector());
  }
  std::size_t most = tavrin_test::threadsOfThisProcess();
  // Every answer is held until all downloads are in flight at once.
  ASSERT_TRUE(eventually(
      [&] {
        most = std::max(most, tavrin_test::threadsOfThisProcess());
        return outcomes.Count() == downloads;
      },
      seconds(60)));
  EXPECT_LE(most, before + 2);
  EXPECT_EQ(server.Requests(), static_cast<int>(downloads));
  for (const auto& result : outcomes.Take()) {
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->status, 200);
  }
}

TEST(FetchEngineTest, ATricklingBodyEndsAtTheDeadline) {
  CrowdServer server(CrowdOptions{.trickle = milliseconds(20)});
  FetchEngine engine;
  FetchOptions options = withDeadline(milliseconds(400));
  options.lowSpeedLimit = 1;  // a byte every 20 ms is fast enough for this one
  options.lowSpeedTime = seconds(5);
  CurlFetcher client(engine, options);
  const auto started = std::chrono::steady_clock::now();
  auto got = client.Get(server.Url(0, "/slow"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
}

TEST(FetchEngineTest, TransfersBeyondTheAddressBoundWaitInOrderThenComplete) {
  CrowdServer server(CrowdOptions{.hold = true});
  FetchEngine engine({.maxPerAddress = 4, .maxPerHost = 8});
  CurlFetcher client(engine, withDeadline(seconds(60)));
  Outcomes outcomes;
  // Three names, one address: the names' bound alone would let 12 through.
  const auto start = [&](int i) {
    const std::string name = std::string(1, static_cast<char>('a' + i % 3));
    return client.StartGet(server.UrlAs(name, "/f" + std::to_string(i)), outcomes.Collector());
  };
  for (int i = 0; i < 11; ++i) start(i);
  ASSERT_TRUE(eventually([&] { return server.Waiting() == 4; }));
  start(11)->Cancel();  // one that waits behind the others leaves
  ASSERT_TRUE(eventually([&] { return outcomes.Count() == 1; }));
  EXPECT_EQ(server.Waiting(), 4);
  // Another address is served meanwhile.
  CrowdServer elsewhere(CrowdOptions{.addresses = {"127.0.1.1"}});
  auto other = client.Get(elsewhere.Url(0, "/other"));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->status, 200);
  server.Release();
  ASSERT_TRUE(eventually([&] { return outcomes.Count() == 12; }));
  auto results = outcomes.Take();
  ASSERT_FALSE(results.front().has_value());
  EXPECT_EQ(results.front().error().message(), "cancelled");
  for (std::size_t i = 1; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().message();
    EXPECT_EQ(results[i]->status, 200);
  }
  EXPECT_EQ(server.Requests(), 11);
  EXPECT_EQ(server.MostWaiting(), 4);
}

TEST(FetchEngineTest, AWaitForAPlaceCountsAgainstTheDeadline) {
  struct Case {
    const char* name;
    EngineLimits limits;  // room for one transfer to the server, by address or by name
  };
  const Case cases[] = {{"address", {.maxPerAddress = 1}}, {"name", {.maxPerHost = 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrowdServer server(CrowdOptions{.trickle = milliseconds(50)});
    FetchEngine engine(c.limits);
    CurlFetcher holder(engine, withDeadline(seconds(60)));
    Outcomes held;
    PendingHandle holding = holder.StartGet(server.Url(0, "/holder"), held.Collector());
    ASSERT_TRUE(eventually([&] { return server.Requests() == 1; }));

    const auto started = std::chrono::steady_clock::now();
    auto waited = CurlFetcher(engine, withDeadline(milliseconds(300))).Get(server.Url(0, "/late"));
    ASSERT_FALSE(waited.has_value());
    EXPECT_THAT(waited.error().message(), HasSubstr("timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
    EXPECT_EQ(server.Requests(), 1);
    holding->Cancel();
  }
}

TEST(FetchEngineTest, ARedirectHopWaitsForAPlaceAtItsAddressAndGoesOnFromThere) {
  CrowdServer target(CrowdOptions{.addresses = {"127.0.1.1"}, .hold = true});
  FixtureHttpServer first;
  FixtureResponse moved;
  moved.status = 302;
  moved.reason = "Found";
  moved.headers.emplace_back("Location", target.Url(0, "/target"));
  first.Serve("/go", moved);
  FetchEngine engine({.maxPerAddress = 1});
  CurlFetcher client(engine, withDeadline(seconds(60)));
  Outcomes direct;
  Outcomes redirected;
  client.StartGet(target.Url(0, "/direct"), direct.Collector());
  ASSERT_TRUE(eventually([&] { return target.Waiting() == 1; }));
  client.StartGet(first.Url("/go"), redirected.Collector());
  ASSERT_TRUE(eventually([&] { return first.RequestCount("/go") == 1; }));
  EXPECT_EQ(target.Waiting(), 1);
  target.Release();
  ASSERT_TRUE(eventually([&] { return direct.Count() == 1 && redirected.Count() == 1; }));
  auto got = redirected.Take();
  ASSERT_TRUE(got.front().has_value()) << got.front().error().message();
  EXPECT_EQ(got.front()->status, 200);
  EXPECT_EQ(got.front()->body, CrowdOptions{}.body);
  EXPECT_EQ(first.RequestCount("/go"), 1);  // it went on from the hop, not from the start
  EXPECT_EQ(target.Requests(), 2);
  EXPECT_EQ(target.MostWaiting(), 1);
}

TEST(FetchEngineTest, CancellingClosesTheConnectionAndOthersCarryOn) {
  CrowdServer server(CrowdOptions{.hold = true});
  FetchEngine engine;
  CurlFetcher client(engine, withDeadline(seconds(60)));
  Outcomes outcomes;
  PendingHandle handle = client.StartGet(server.Url(0, "/left"), outcomes.Collector());
  ASSERT_TRUE(eventually([&] { return server.Waiting() == 1; }));
  handle->Cancel();
  handle->Cancel();  // twice is once
  ASSERT_TRUE(eventually([&] { return server.ClosedEarly() == 1; }));
  ASSERT_TRUE(eventually([&] { return outcomes.Count() == 1; }));
  auto results = outcomes.Take();
  ASSERT_FALSE(results.front().has_value());
  EXPECT_EQ(results.front().error().message(), "cancelled");

  server.Release();
  auto next = client.Get(server.Url(0, "/next"));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->status, 200);
}

TEST(FetchEngineTest, StoppingEndsEveryTransferWithAnError) {
  CrowdServer server(CrowdOptions{.hold = true});
  Outcomes outcomes;
  {
    FetchEngine engine;
    CurlFetcher client(engine, FetchOptions{});
    for (int i = 0; i < 3; ++i) client.StartGet(server.Url(0, "/held"), outcomes.Collector());
    ASSERT_TRUE(eventually([&] { return server.Waiting() == 3; }));
  }
  auto results = outcomes.Take();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& result : results) {
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message().empty());
  }
}

}  // namespace
}  // namespace feeds
