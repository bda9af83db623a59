// REQs whose storage prepares: one that waits holds no thread, counts against its connection's
// 16 messages in flight, is answered in order with the REQs and CLOSEs of its id sent after
// it, and is dropped (its prepared object destroyed) when its client leaves. One whose storage
// is ready at once is answered within its own task.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/server.h"
#include "tests/framework/hostile_test_relay.h"
#include "tests/support/eventually.h"
#include "tests/support/process_threads.h"

namespace tavrin_hostile {
namespace {

using namespace std::chrono_literals;

bool hasKind(const nostr::Filter& filter, int64_t kind) {
  return filter.kinds && std::ranges::find(*filter.kinds, kind) != filter.kinds->end();
}

// A REQ with a kind-1 filter waits until the test releases it; any other is ready at once.
// Each prepared filter is answered with one event of its first kind; a kind-3 filter throws.
class ParkingRelay final : public tavrin_test::NullRelay,
                           public quobin::StreamingQuerier,
                           public quobin::PreparingQuerier {
 public:
  ParkingRelay() : NullRelay("parking") {}

  std::unique_ptr<quobin::PreparedQuery> Prepare(const nostr::Filters& filters,
                                                 Ready ready) override {
    auto prepared = std::make_unique<Prepared>(*this);
    const bool waits = std::ranges::any_of(filters, [](const auto& f) { return hasKind(f, 1); });
    std::lock_guard lock(mutex_);
    ++prepares_;
    prepared->readyAtOnce = !waits;
    if (waits) {
      waiting_.push_back(std::move(ready));
    } else {
      ready();  // inside Prepare, as for a feed that is cached
    }
    return prepared;
  }

  void StreamPrepared(nostr::Filter& filter, quobin::PreparedQuery& prepared,
                      quobin::EventSink& sink) override {
    auto& held = static_cast<Prepared&>(prepared);
    // Ready at once: answered by the task that prepared, not resumed elsewhere.
    if (held.readyAtOnce && held.preparedOn != std::this_thread::get_id()) resumed_ = true;
    if (hasKind(filter, 3)) throw std::runtime_error("stream failed");
    nostr::Event event;
    event.id = std::string(64, 'a');
    event.pubkey = std::string(64, 'b');
    event.sig = std::string(128, 'c');
    event.kind = filter.kinds ? filter.kinds->front() : 0;
    (void)sink.Send(event);
  }
  void StreamEvents(nostr::Filter&, quobin::EventSink&) override { streamedUnprepared_ = true; }

  // Runs the `ready` of the oldest waiting REQ, as a download's completion would.
  bool ReleaseOne() {
    Ready ready;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) return false;
      ready = std::move(waiting_.front());
      waiting_.pop_front();
    }
    ready();
    return true;
  }
  void ReleaseAll() {
    while (ReleaseOne()) {
    }
  }
  std::size_t Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }
  int Prepares() {
    std::lock_guard lock(mutex_);
    return prepares_;
  }
  int Dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }
  bool Misused() const { return streamedUnprepared_ || resumed_; }

 private:
  struct Prepared final : quobin::PreparedQuery {
    explicit Prepared(ParkingRelay& relay) : relay(relay) {}
    ~Prepared() override {
      std::lock_guard lock(relay.mutex_);
      ++relay.dropped_;
    }
    ParkingRelay& relay;
    bool readyAtOnce = false;
    std::thread::id preparedOn = std::this_thread::get_id();
  };

  std::mutex mutex_;
  std::deque<Ready> waiting_;
  int prepares_ = 0;
  int dropped_ = 0;
  std::atomic<bool> streamedUnprepared_{false};
  std::atomic<bool> resumed_{false};
};

std::string req(std::string_view id, int kind) {
  return R"(["REQ",")" + std::string(id) + R"(",{"kinds":[)" + std::to_string(kind) + "]}]";
}

class ParkedRequests : public testing::Test {
 protected:
  ParkedRequests() : runner(relay, {}, [this] { relay.ReleaseAll(); }) {}
  ~ParkedRequests() override { EXPECT_FALSE(relay.Misused()); }

  RawClient connected() {
    RawClient client;
    EXPECT_TRUE(client.Connect(runner.port()) && client.Handshake());
    return client;
  }
  // The kinds of the filters the server keeps listening to.
  std::vector<int64_t> listeningKinds() {
    std::vector<int64_t> kinds;
    for (const nostr::Filter& filter : runner.server().ListeningFilters()) {
      if (filter.kinds) kinds.insert(kinds.end(), filter.kinds->begin(), filter.kinds->end());
    }
    return kinds;
  }

  ParkingRelay relay;
  ServerRunner runner;
};

TEST_F(ParkedRequests, ReadyAtOnceIsAnsweredWithinTheTask) {
  RawClient client = connected();
  ASSERT_TRUE(client.SendText(req("now", 2)));
  auto event = client.ReadText();
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(event->starts_with(R"(["EVENT","now",{)")) << *event;
  EXPECT_NE(event->find(R"("kind":2)"), std::string::npos) << *event;
  EXPECT_EQ(client.ReadText(), R"(["EOSE","now"])"
                               "\n");
  EXPECT_TRUE(tavrin_test::eventually([&] { return listeningKinds() == std::vector<int64_t>{2}; }));
  EXPECT_EQ(relay.Waiting(), 0u);
}

TEST_F(ParkedRequests, CloseAndReusedIdTakeEffectAfterTheParkedReq) {
  RawClient client = connected();
  // A REQ that parks, then the same id again (ready at once); another id after them is
  // answered at once, while the first waits.
  ASSERT_TRUE(client.SendText(req("a", 1)));
  ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Waiting() == 1; }));
  ASSERT_TRUE(client.SendText(req("a", 2)));
  ASSERT_TRUE(client.SendText(req("other", 2)));
  auto first = client.ReadText();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->starts_with(R"(["EVENT","other")")) << *first;
  EXPECT_EQ(client.ReadText(), R"(["EOSE","other"])"
                               "\n");

  ASSERT_TRUE(relay.ReleaseOne());
  for (int kind : {1, 2}) {
    auto event = client.ReadText();
    ASSERT_TRUE(event.has_value());
    EXPECT_NE(event->find(R"("kind":)" + std::to_string(kind)), std::string::npos) << *event;
    EXPECT_EQ(client.ReadText(), R"(["EOSE","a"])"
                                 "\n");
  }
  // The later REQ replaced the parked one's subscription, not the other way round (the
  // registry lists distinct filters: "a" and "other" both keep kind 2).
  EXPECT_TRUE(tavrin_test::eventually([&] { return listeningKinds() == std::vector<int64_t>{2}; }));

  // A CLOSE sent while the REQ of its id is parked leaves no subscription once that REQ ends.
  ASSERT_TRUE(client.SendText(req("b", 1)));
  ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Waiting() == 1; }));
  ASSERT_TRUE(client.SendText(R"(["CLOSE","b"])"));
  std::this_thread::sleep_for(50ms);  // the CLOSE read, waiting behind the REQ
  ASSERT_TRUE(relay.ReleaseOne());
  EXPECT_NE(client.ReadText().value_or("").find(R"("kind":1)"), std::string::npos);
  EXPECT_EQ(client.ReadText(), R"(["EOSE","b"])"
                               "\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listeningKinds(), std::vector<int64_t>{2});
  EXPECT_EQ(client.ReadText(200ms), std::nullopt);
}

TEST_F(ParkedRequests, ParkedReqsCountAgainstTheSixteenInFlight) {
  RawClient client = connected();
  std::string all;
  for (int i = 0; i < 16; ++i) all += RawClient::Frame(0x1, req("p" + std::to_string(i), 1));
  all += RawClient::Frame(0x1, req("seventeenth", 2));
  ASSERT_TRUE(client.SendRaw(all));
  ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Waiting() == 16; }));
  // The seventeenth is not read while sixteen are parked.
  EXPECT_EQ(client.ReadText(300ms), std::nullopt);
  EXPECT_EQ(relay.Prepares(), 16);

  ASSERT_TRUE(relay.ReleaseOne());
  std::vector<std::string> replies;
  for (int i = 0; i < 4; ++i) {
    auto reply = client.ReadText();
    ASSERT_TRUE(reply.has_value()) << "after " << i << " replies";
    replies.push_back(*reply);
  }
  // The one released (whichever was prepared first), then the seventeenth, read at last.
  EXPECT_EQ(std::ranges::count_if(
                replies, [](const std::string& r) { return r.starts_with(R"(["EOSE","p)"); }),
            1);
  EXPECT_EQ(std::ranges::count(replies, R"(["EOSE","seventeenth"])"
                                        "\n"),
            1);
  EXPECT_EQ(relay.Prepares(), 17);
}

TEST_F(ParkedRequests, ManyParkedHoldNoThreadAndOthersAreServed) {
  constexpr int kClients = 40;
  std::vector<RawClient> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(connected());
    std::string all;
    for (int i = 0; i < 16; ++i) all += RawClient::Frame(0x1, req("p" + std::to_string(i), 1));
    ASSERT_TRUE(clients.back().SendRaw(all));
  }
  ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Waiting() == kClients * 16; }, 20s));
  const auto started = Clock::now();
  RawClient normal = connected();
  ASSERT_TRUE(normal.SendText(req("normal", 2)));
  ASSERT_TRUE(normal.ReadText().has_value());
  EXPECT_EQ(normal.ReadText(), R"(["EOSE","normal"])"
                               "\n");
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_LT(tavrin_test::threadsOfThisProcess(), 200u);

  relay.ReleaseAll();
  for (RawClient& client : clients) {
    std::size_t eose = 0;
    for (int i = 0; i < 32; ++i) {
      auto reply = client.ReadText(10s);
      ASSERT_TRUE(reply.has_value());
      if (reply->starts_with(R"(["EOSE")")) ++eose;
    }
    EXPECT_EQ(eose, 16u);
  }
}

TEST_F(ParkedRequests, AClientThatLeavesDropsWhatItsParkedReqsPrepared) {
  {
    RawClient client = connected();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.SendText(req("p" + std::to_string(i), 1)));
    ASSERT_TRUE(client.SendText(R"(["CLOSE","p0"])"));
    ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Waiting() == 3; }));
    EXPECT_EQ(relay.Dropped(), 0);
  }
  EXPECT_TRUE(tavrin_test::eventually([&] { return relay.Dropped() == 3; }));
  // Their downloads finishing afterwards resume nothing.
  relay.ReleaseAll();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(listeningKinds().empty());
}

TEST_F(ParkedRequests, AnExceptionInAResumedReqIsANotice) {
  RawClient client = connected();
  ASSERT_TRUE(client.SendText(R"(["REQ","t",{"kinds":[1]},{"kinds":[3]}])"));
  ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Waiting() == 1; }));
  ASSERT_TRUE(relay.ReleaseOne());
  EXPECT_NE(client.ReadText().value_or("").find(R"("kind":1)"), std::string::npos);
  EXPECT_EQ(client.ReadText(), R"(["EOSE","t"])"
                               "\n");
  EXPECT_EQ(client.ReadText(), R"(["NOTICE","error: internal error"])"
                               "\n");
  // The connection goes on, and the id is free again.
  ASSERT_TRUE(client.SendText(req("t", 2)));
  EXPECT_NE(client.ReadText().value_or("").find(R"("kind":2)"), std::string::npos);
  EXPECT_EQ(client.ReadText(), R"(["EOSE","t"])"
                               "\n");
}

TEST(ParkingBudget, BeyondItAReqWaitsForItsStorageOnItsWorker) {
  ParkingRelay relay;
  // Room for one small parked REQ.
  ServerRunner runner(relay, {.maxParkedBytes = 1500}, [&relay] { relay.ReleaseAll(); });
  ASSERT_NE(runner.port(), 0);
  {
    RawClient parked;
    RawClient waiting;
    ASSERT_TRUE(parked.Connect(runner.port()) && parked.Handshake());
    ASSERT_TRUE(waiting.Connect(runner.port()) && waiting.Handshake());
    ASSERT_TRUE(parked.SendText(req("a", 1)));
    ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Waiting() == 1; }));
    ASSERT_TRUE(waiting.SendText(req("b", 1)));
    ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Waiting() == 2; }));
  }
  // Both clients left: the parked REQ is dropped at once, the one on a worker once it is ready.
  EXPECT_TRUE(tavrin_test::eventually([&] { return relay.Dropped() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay.Dropped(), 1);
  relay.ReleaseAll();
  EXPECT_TRUE(tavrin_test::eventually([&] { return relay.Dropped() == 2; }));

  // The budget is whole again: a REQ parks, and is answered when ready.
  RawClient client;
  ASSERT_TRUE(client.Connect(runner.port()) && client.Handshake());
  ASSERT_TRUE(client.SendText(req("c", 1)));
  ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Waiting() == 1; }));
  client.Close();
  EXPECT_TRUE(tavrin_test::eventually([&] { return relay.Dropped() == 3; }));
}

}  // namespace
}  // namespace tavrin_hostile
