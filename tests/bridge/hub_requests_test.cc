// Hub requests on their own threads: hubs on many names of one address share that address's
// two requests once it has answered, a hub never seen answering is bounded by its name, other
// hubs have their turn meanwhile, and a newer request for a feed replaces a waiting one.

#include "bridge/live/hub_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "bridge/live/feed_scheduler.h"
#include "tests/support/eventually.h"

namespace bridge {
namespace {

using tavrin_test::eventually;

// Answers 202 from a fixed address per hub name; while closed, requests to the names it holds
// wait (bounded) until it opens.
class FakeHubs final : public feeds::HttpPoster {
 public:
  FakeHubs(std::map<std::string, std::string> addresses, std::set<std::string> held)
      : addresses_(std::move(addresses)), held_(std::move(held)) {}
  nostr::Result<feeds::HttpResponse> PostForm(const std::string& url,
                                              const std::string& form) override {
    std::unique_lock lock(mu_);
    const std::string host = urlHost(url);
    forms_.push_back(form);
    const std::string address = addresses_[host];
    mostAt_[address] = std::max(mostAt_[address], ++inFlightAt_[address]);
    if (closed_ && held_.contains(host)) {
      open_.wait_for(lock, std::chrono::seconds(20), [this] { return !closed_; });
    }
    --inFlightAt_[address];
    feeds::HttpResponse accepted;
    accepted.status = 202;
    accepted.primaryAddress = address;
    return accepted;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    open_.notify_all();
  }
  int InFlightAt(const std::string& address) {
    std::lock_guard lock(mu_);
    return inFlightAt_[address];
  }
  int MostAt(const std::string& address) {
    std::lock_guard lock(mu_);
    return mostAt_[address];
  }
  std::vector<std::string> Forms() {
    std::lock_guard lock(mu_);
    return forms_;
  }

 private:
  std::map<std::string, std::string> addresses_;
  const std::set<std::string> held_;
  std::mutex mu_;
  std::condition_variable open_;
  bool closed_ = false;
  std::map<std::string, int> inFlightAt_, mostAt_;
  std::vector<std::string> forms_;
};

bool staysFalse(const std::function<bool()>& happened) {
  return !eventually(happened, std::chrono::milliseconds(300));
}

TEST(HubRequests, StallingHubsHoldOnlyTheirShareAndNewerRequestsReplaceWaitingOnes) {
  // Three names of one address, a name never seen answering, and a calm hub elsewhere.
  FakeHubs hubs({{"a.hub", "192.0.2.1"},
                 {"b.hub", "192.0.2.1"},
                 {"c.hub", "192.0.2.1"},
                 {"new.hub", "192.0.2.2"},
                 {"calm.hub", "192.0.2.3"}},
                {"a.hub", "b.hub", "c.hub", "new.hub"});
  const LiveUpdatePolicy policy{.pollMin = std::chrono::seconds(60)};
  HubRequests requests(hubs, policy);
  std::atomic<int> answered = 0;
  auto post = [&](const std::string& feed, const std::string& host, std::string form = "f") {
    requests.Post(feed, "http://" + host + "/hub", std::move(form),
                  [&](const nostr::Result<feeds::HttpResponse>& answer) {
                    EXPECT_TRUE(answer);
                    ++answered;
                  });
  };
  // Each name answers once, so its address is known.
  for (const char* host : {"a.hub", "b.hub", "c.hub"}) post(std::string("learn ") + host, host);
  ASSERT_TRUE(eventually([&] { return answered == 3; }));

  hubs.Close();
  for (int i = 0; i < 6; ++i)
    post("feed" + std::to_string(i), std::string(1, 'a' + i % 3) + ".hub");
  ASSERT_TRUE(eventually([&] { return hubs.InFlightAt("192.0.2.1") == 2; }));
  // Another hub has its turn meanwhile.
  post("calm", "calm.hub");
  ASSERT_TRUE(eventually([&] { return answered == 4; }));
  EXPECT_TRUE(staysFalse([&] { return hubs.InFlightAt("192.0.2.1") > 2; }));
  // A name not seen answering is bounded by the name.
  for (int i = 0; i < 3; ++i) post("new" + std::to_string(i), "new.hub");
  ASSERT_TRUE(eventually([&] { return hubs.InFlightAt("192.0.2.2") == 2; }));
  // A waiting request is replaced by a newer one for the same feed.
  post("feed5", "c.hub", "newer");
  EXPECT_TRUE(staysFalse([&] { return answered > 4; }));
  EXPECT_EQ(requests.Waiting(), 5u);  // feed2 to feed5, new2

  hubs.Open();
  ASSERT_TRUE(eventually([&] { return answered == 3 + 6 + 1 + 3; })) << answered;
  EXPECT_EQ(requests.Waiting(), 0u);
  EXPECT_EQ(hubs.MostAt("192.0.2.1"), 2);
  EXPECT_EQ(hubs.MostAt("192.0.2.2"), 2);
  const std::vector<std::string> forms = hubs.Forms();
  EXPECT_EQ(std::count(forms.begin(), forms.end(), "newer"), 1);
  EXPECT_EQ(forms.size(), 3u + 6u + 3u + 1u);
}

}  // namespace
}  // namespace bridge
