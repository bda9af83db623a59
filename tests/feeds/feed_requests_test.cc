// FeedParser::requestFeed: feeds asked for without waiting, over the fetch engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "feeds/curl_fetcher.h"
#include "feeds/feed_parser.h"
#include "nostr/thread_annotations.h"
#include "tests/support/crowd_server.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"

namespace feeds {
namespace {

using std::chrono::seconds;
using tavrin_test::CrowdOptions;
using tavrin_test::CrowdServer;
using tavrin_test::eventually;
using tavrin_test::FakeClock;

using Answer = nostr::Result<std::shared_ptr<const Feed>>;

// Answers gathered from any thread; the callbacks share them, so a request answered after its
// test cannot write into nothing.
class Answers {
 public:
  FeedDone Collector() {
    return [state = state_](Answer answer) {
      nostr::MutexLock lock(state->mutex);
      state->answers.push_back(std::move(answer));
    };
  }
  std::size_t Count() {
    nostr::MutexLock lock(state_->mutex);
    return state_->answers.size();
  }
  std::vector<Answer> Take() {
    nostr::MutexLock lock(state_->mutex);
    return std::move(state_->answers);
  }

 private:
  struct State {
    nostr::Mutex mutex;
    std::vector<Answer> answers GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FeedRequestsTest : public ::testing::Test {
 protected:
  // Transfers still in flight end while the parser they answer lives.
  ~FeedRequestsTest() override { engine_.Stop(); }

  FetchOptions options() {
    FetchOptions given;
    given.totalTimeout = seconds(60);
    return given;
  }

  CrowdServer server_{CrowdOptions{.hold = true}};
  FakeClock clock_;
  FeedCache cache_{clock_};
  FetchEngine engine_;
  CurlFetcher client_{engine_, options()};
  std::atomic<int> reads_{0};
  FeedParser parser_{client_, cache_, {}, [this](std::move_only_function<void()> read) {
                       ++reads_;
                       read();
                     }};
};

TEST_F(FeedRequestsTest, CallersOfOneUrlShareOneDownloadAndTheSameFeed) {
  constexpr int kCallers = 1000;
  const std::string url = server_.Url(0, "/shared");
  Answers answers;
  std::vector<PendingHandle> handles;
  for (int i = 0; i < kCallers; ++i)
    handles.push_back(parser_.requestFeed(url, answers.Collector()));
  ASSERT_TRUE(eventually([&] { return server_.Waiting() == 1; }));
  server_.Release();
  ASSERT_TRUE(eventually([&] { return answers.Count() == kCallers; }));
  auto all = answers.Take();
  ASSERT_TRUE(all.front().has_value()) << all.front().error().message();
  EXPECT_EQ(all.front().value()->Title, "Crowd");
  for (const Answer& answer : all) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->get(), all.front()->get());
  }
  EXPECT_EQ(server_.Requests(), 1);
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_EQ(parser_.CacheMisses(), static_cast<uint64_t>(kCallers));

  // Cached now: answered at once, on this thread, with nothing to cancel.
  Answers cached;
  EXPECT_EQ(parser_.requestFeed(url, cached.Collector()), nullptr);
  ASSERT_EQ(cached.Count(), 1u);
  EXPECT_EQ(parser_.CacheHits(), 1u);
  EXPECT_EQ(parser_.parseFeed(url)->get(), all.front()->get());
}

TEST_F(FeedRequestsTest, AWaiterThatLeavesIsAnsweredAndTheRestKeepTheDownload) {
  const std::string url = server_.Url(0, "/two");
  Answers leaving;
  Answers staying;
  PendingHandle left = parser_.requestFeed(url, leaving.Collector());
  PendingHandle stays = parser_.requestFeed(url, staying.Collector());
  ASSERT_TRUE(eventually([&] { return server_.Waiting() == 1; }));
  left->Cancel();
  ASSERT_EQ(leaving.Count(), 1u);
  EXPECT_EQ(leaving.Take().front().error().message(), "cancelled");
  server_.Release();
  ASSERT_TRUE(eventually([&] { return staying.Count() == 1; }));
  EXPECT_TRUE(staying.Take().front().has_value());
  EXPECT_EQ(server_.ClosedEarly(), 0);
  left->Cancel();  // after its answer: nothing happens
}

TEST_F(FeedRequestsTest, WhenEveryWaiterLeavesTheDownloadStopsAndNothingIsCached) {
  const std::string url = server_.Url(0, "/abandoned");
  Answers answers;
  std::vector<PendingHandle> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(parser_.requestFeed(url, answers.Collector()));
  ASSERT_TRUE(eventually([&] { return server_.Waiting() == 1; }));
  for (auto& handle : handles) handle->Cancel();
  ASSERT_TRUE(eventually([&] { return server_.ClosedEarly() == 1; }));
  ASSERT_EQ(answers.Count(), 3u);
  EXPECT_EQ(parser_.CachedFeed(url), nullptr);

  // A later caller starts a download of its own.
  Answers later;
  parser_.requestFeed(url, later.Collector());
  ASSERT_TRUE(eventually([&] { return server_.Requests() == 2; }));
  server_.Release();
  ASSERT_TRUE(eventually([&] { return later.Count() == 1; }));
  EXPECT_TRUE(later.Take().front().has_value());
}

TEST_F(FeedRequestsTest, FailuresReachEveryWaiterAndAreNotCached) {
  const std::string url = "http://127.0.0.1:1/refused";
  Answers answers;
  parser_.requestFeed(url, answers.Collector());
  parser_.requestFeed(url, answers.Collector());
  ASSERT_TRUE(eventually([&] { return answers.Count() == 2; }));
  for (const Answer& answer : answers.Take()) {
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().message().empty());
  }
  EXPECT_EQ(parser_.CachedFeed(url), nullptr);
}

}  // namespace
}  // namespace feeds
