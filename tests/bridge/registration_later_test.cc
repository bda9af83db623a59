// Registrations that answer later, in the relay on the real server, over a discovery client and
// a feed source whose calls do not wait: the test finishes their downloads by hand, from a
// thread of its own. Waiting registrations hold no thread and share one look per given URL;
// a client that leaves cancels its downloads once nobody else waits for them; an import has at
// most its slots' registrations under way; the answers are those of the waiting clients.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/feed_keys.h"
#include "bridge/web/feed_registration.h"
#include "framework/server.h"
#include "nostr/event.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/eventually.h"
#include "tests/support/process_threads.h"
#include "tests/support/test_relay.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using bridge_test::Clock;
using bridge_test::HttpAnswer;
using bridge_test::Loopback;
using tavrin_test::eventually;

// Calls started and not yet finished, each finished once: by the test, or with an error when
// its caller cancels.
template <typename Value>
class Held {
 public:
  using Done = std::function<void(nostr::Result<Value>)>;

  feeds::PendingHandle Start(const std::string& url, Done done) {
    auto call = std::make_shared<Call>(this, url, std::move(done));
    std::lock_guard lock(mutex_);
    started_.push_back(url);
    calls_.push_back(call);
    return call;
  }
  // Finishes every held call with `answer(url)`, from a thread of its own.
  void FinishAll(const std::function<nostr::Result<Value>(const std::string&)>& answer) {
    std::vector<std::shared_ptr<Call>> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(calls_);
    }
    std::thread([&] {
      for (auto& call : calls) call->Finish(answer(call->url));
    }).join();
  }
  std::size_t Waiting() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> Cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  struct Call final : feeds::PendingCall {
    Call(Held* owner, std::string asked, Done finish)
        : held(owner), url(std::move(asked)), done(std::move(finish)) {}
    void Cancel() override {
      if (!Finish(nostr::Fail("cancelled"))) return;
      std::lock_guard lock(held->mutex_);
      held->cancelled_.push_back(url);
      std::erase_if(held->calls_, [this](const auto& call) { return call.get() == this; });
    }
    bool Finish(nostr::Result<Value> result) {
      if (finished.exchange(true)) return false;
      Done call = std::move(done);
      call(std::move(result));
      return true;
    }
    Held* const held;
    const std::string url;
    Done done;
    std::atomic<bool> finished{false};
  };

  std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> calls_;
  std::vector<std::string> started_;
  std::vector<std::string> cancelled_;
};

class LaterFetcher final : public feeds::HttpFetcher {
 public:
  nostr::Result<feeds::HttpResponse> Get(const std::string&) override {
    ADD_FAILURE() << "a registration waited on a download";
    return nostr::Fail("waited");
  }
  feeds::PendingHandle StartGet(const std::string& url, feeds::FetchDone done) override {
    return held.Start(url, std::move(done));
  }
  Held<feeds::HttpResponse> held;
};

class LaterFeeds final : public feeds::FeedSource {
 public:
  nostr::Result<std::shared_ptr<const feeds::Feed>> parseFeed(const std::string&) override {
    ADD_FAILURE() << "a registration waited on a feed";
    return nostr::Fail("waited");
  }
  feeds::PendingHandle requestFeed(const std::string& url, feeds::FeedDone done) override {
    return held.Start(url, std::move(done));
  }
  Held<std::shared_ptr<const feeds::Feed>> held;
};

// What the discovery client answers: a page for /page/..., a feed for the rest.
nostr::Result<feeds::HttpResponse> discovered(const std::string& url) {
  if (url.find("/page/") != std::string::npos) {
    return feeds::HttpResponse{
        200, "OK", "text/html",
        "<link type='application/rss+xml' href='http://shared.example/feed.xml'>"};
  }
  if (url.find("/broken") != std::string::npos) return nostr::Fail("connection refused");
  return feeds::HttpResponse{200, "OK", "application/rss+xml", "<rss/>"};
}

nostr::Result<std::shared_ptr<const feeds::Feed>> downloaded(const std::string& url) {
  if (url.find("/unreadable") != std::string::npos) return nostr::Fail("not a feed");
  return std::make_shared<const feeds::Feed>(feeds::Feed{.Title = "Later"});
}

std::string createRequest(const std::string& url) {
  return "GET /create?url=" + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

std::string answerOf(Loopback& client) {
  std::string answer;
  const auto deadline = Clock::now() + 20s;
  while (client.Receive(answer, deadline)) {
  }
  return answer;
}

std::string registered(const std::string& feedURL) {
  const std::string pubkey = *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, feedURL));
  const std::string body = "url   : " + feedURL + "\npubkey: " + pubkey;
  return "HTTP/1.1 200 OK\r\nVary: Origin\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class RegistrationLater : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = FeedRegistry::Over(std::make_unique<bridge_test::SharedMemoryStore>(store_));
    ASSERT_TRUE(opened);
    registry_ = std::move(*opened);
    std::promise<std::string> serving;
    std::future<std::string> addr = serving.get_future();
    relay_ = std::make_unique<FeedRelay>(RelaySettings{
        .secret = bridge_test::kSecret,
        .feeds = &feeds_,
        .discovery = &discovery_,
        .log = &log_,
        .registry = registry_.get(),
        .onServing =
            [&serving](std::string_view listen) { serving.set_value(std::string(listen)); },
        .updateDelay = std::chrono::hours(24),
        .listeningFilters = [] { return std::vector<nostr::Filter>{}; },
    });
    server_ = quobin::NewServer("127.0.0.1:0", *relay_);
    server_->Log = std::make_shared<tavrin_test::CapturingLogger>();
    thread_ = std::thread([this] { (void)server_->Start(); });
    ASSERT_EQ(addr.wait_for(10s), std::future_status::ready);
    const std::string listen = addr.get();
    port_ = std::stoi(listen.substr(listen.rfind(':') + 1));
  }
  void TearDown() override {
    discovery_.held.FinishAll([](const std::string&) { return nostr::Fail("ended"); });
    feeds_.held.FinishAll([](const std::string&) { return nostr::Fail("ended"); });
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 5s);
    thread_.join();
  }

  LaterFetcher discovery_;
  LaterFeeds feeds_;
  bridge_test::RecordingLog log_;
  bridge_test::MemoryStore store_;
  std::unique_ptr<FeedRegistry> registry_;
  std::unique_ptr<FeedRelay> relay_;
  std::unique_ptr<quobin::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(RegistrationLater, WaitingRegistrationsHoldNoThreadAndShareALook) {
  // 20 addresses, each at its bound of 8 registrations at once: half of one page, half each of
  // its own feed.
  constexpr int kAddresses = 20;
  constexpr int kEach = 8;
  const std::string shared = "http://shared.example/page/";
  std::vector<std::unique_ptr<Loopback>> clients;
  std::vector<std::string> expected;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string source = "127.0.0." + std::to_string(2 + a);
    for (int i = 0; i < kEach; ++i) {
      const bool toShared = i % 2 == 0;
      const std::string own = "http://own.example/" + std::to_string(a * kEach + i) + ".xml";
      clients.push_back(std::make_unique<Loopback>(port_, source.c_str()));
      ASSERT_TRUE(clients.back()->ok() &&
                  clients.back()->Send(createRequest(toShared ? shared : own)));
      expected.push_back(registered(toShared ? "http://shared.example/feed.xml" : own));
    }
  }
  const std::size_t looks = 1 + kAddresses * kEach / 2;
  ASSERT_TRUE(eventually([&] { return discovery_.held.Waiting() == looks; }, 20s))
      << discovery_.held.Waiting();
  EXPECT_LT(tavrin_test::threadsOfThisProcess(), clients.size());
  EXPECT_EQ(bridge_test::httpGet(port_, "/healthz", 5s).status, 200);

  discovery_.held.FinishAll(discovered);
  ASSERT_TRUE(eventually([&] { return feeds_.held.Waiting() == clients.size(); }, 20s));
  EXPECT_LT(tavrin_test::threadsOfThisProcess(), clients.size());
  feeds_.held.FinishAll(downloaded);
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(answerOf(*clients[i]), expected[i]);
}

TEST_F(RegistrationLater, ALookIsCancelledOnceNobodyWaitsForIt) {
  // Two registrations of one page share its look; it stops once both are cancelled.
  auto names = FeedNames::Open(store_);
  ASSERT_TRUE(names);
  const FeedKeys keys(bridge_test::kSecret);
  FeedRegistrar registrar(*registry_, **names, nullptr, keys, feeds_, discovery_, log_);
  std::atomic<int> failed{0};
  auto start = [&] {
    return registrar.StartRegister(
        "http://leaving.example/page/", [](std::move_only_function<void()> step) { step(); },
        [&failed](RegistrationResult result) { failed += result ? 0 : 1; });
  };
  feeds::PendingHandle first = start();
  feeds::PendingHandle second = start();
  EXPECT_EQ(discovery_.held.Started().size(), 1u);
  first->Cancel();
  EXPECT_TRUE(discovery_.held.Cancelled().empty()) << "cancelled while the second waits";
  second->Cancel();
  EXPECT_EQ(discovery_.held.Cancelled().size(), 1u);
  EXPECT_EQ(failed, 2);
  EXPECT_TRUE(feeds_.held.Started().empty());

  // A client that leaves cancels its registration: here while its feed downloads.
  auto third = std::make_unique<Loopback>(port_, "127.0.0.4");
  ASSERT_TRUE(third->Send(createRequest("http://feed.example/f.xml")));
  ASSERT_TRUE(eventually([&] { return discovery_.held.Waiting() == 1; }));
  discovery_.held.FinishAll(discovered);
  ASSERT_TRUE(eventually([&] { return feeds_.held.Waiting() == 1; }));
  third.reset();
  ASSERT_TRUE(eventually([&] { return feeds_.held.Cancelled().size() == 1; }));
  EXPECT_TRUE(registry_->Walk([](std::string_view, std::string_view) {
    ADD_FAILURE() << "a cancelled registration was written";
  }));
}

TEST_F(RegistrationLater, AnImportHasAtMostItsSlotsUnderWay) {
  constexpr int kOutlines = 30;
  std::string opml = "<opml version=\"2.0\"><body>";
  for (int i = 0; i < kOutlines; ++i) {
    const std::string url = i == 7    ? "http://x.example/broken"
                            : i == 19 ? "http://x.example/unreadable"
                                      : "http://x.example/" + std::to_string(i);
    opml += "<outline type=\"rss\" xmlUrl=\"" + url + "\"/>";
  }
  opml += "</body></opml>";
  Loopback client(port_, "127.0.0.2");
  ASSERT_TRUE(
      client.Send("POST /api/opml HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(opml.size()) + "\r\n\r\n" + opml));
  // Each round, what is under way is within the bound; then it all finishes. The broken
  // outline's status comes from its own lookup's error; the unreadable one, whose feed failed
  // at once without saying why, is looked up once more for its status.
  for (int round = 0; round < 40 && discovery_.held.Started().size() < kOutlines + 1u; ++round) {
    ASSERT_TRUE(eventually([&] { return discovery_.held.Waiting() + feeds_.held.Waiting() > 0; }))
        << "round " << round;
    std::this_thread::sleep_for(20ms);
    EXPECT_LE(discovery_.held.Waiting() + feeds_.held.Waiting(), 8u);
    discovery_.held.FinishAll(discovered);
    feeds_.held.FinishAll(downloaded);
  }
  // The last downloads begun, until the whole answer is there.
  std::string answer;
  for (const auto deadline = Clock::now() + 20s;
       !answer.ends_with("]}") && Clock::now() < deadline;) {
    discovery_.held.FinishAll(discovered);
    feeds_.held.FinishAll(downloaded);
    client.Receive(answer, Clock::now() + 20ms);
  }
  // Every outline was looked up, and the unreadable one once more for its status.
  EXPECT_EQ(discovery_.held.Started().size(), kOutlines + 1u);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_NE(answer.find("{\"xmlUrl\":\"http://x.example/"
                        "broken\",\"status\":502,\"error\":\"connection refused\"}"),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("{\"xmlUrl\":\"http://x.example/"
                        "unreadable\",\"status\":422,\"error\":\"not a feed\"}"),
            std::string::npos)
      << answer;
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  std::size_t results = 0;
  for (std::size_t at = 0; (at = body.find("\"xmlUrl\"", at)) != std::string::npos; ++at) ++results;
  EXPECT_EQ(results, static_cast<std::size_t>(kOutlines));
  // In document order.
  EXPECT_LT(body.find("http://x.example/6\""), body.find("http://x.example/broken"));
  EXPECT_LT(body.find("http://x.example/broken"), body.find("http://x.example/8\""));
}

}  // namespace
}  // namespace bridge
