// The subscription registry and fan-out with recording subscribers, the late REQ after a
// connection's cleanup, the rendezvous queue and the injector task, and the worker pool.

#include "framework/listeners.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "framework/client_messages.h"
#include "framework/relay_messages.h"
#include "framework/server.h"
#include "framework/worker_pool.h"
#include "nostr/json_writer.h"
#include "tests/support/eventually.h"
#include "tests/support/test_relay.h"
#include "tests/support/ws_client.h"

namespace quobin {
namespace {

using namespace std::chrono_literals;

// The registry these tests subscribe in, as a server's connections do in the server's.
ListenerRegistry registry;

// Records what the framework sends, as the peer would receive it.
class RecordingSubscriber final : public Subscriber {
 public:
  ~RecordingSubscriber() override { registry.removeListener(*this); }
  Status WriteJSON(std::string_view json) override {
    std::string out;
    nostr::appendMessageEscaped(out, json);
    return record(out + "\n");
  }
  Status WriteMessage(MessageType, std::string payload) override { return record(payload); }
  Status WriteShared(std::shared_ptr<const std::string> message) override {
    return record(*message);
  }
  Status WriteEventShared(std::string head, std::shared_ptr<const std::string> event) override {
    return record(head + *event + "]\n");
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  Status record(std::string message) {
    // The injector test records from another thread, hence the lock; sent() hands out a copy for
    // the same reason.
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(message));
    return {};
  }
  mutable std::mutex mutex_;
  std::vector<std::string> sent_;
};

Filter kindsFilter(std::vector<int64_t> kinds) {
  Filter filter;
  filter.kinds = std::move(kinds);
  return filter;
}

// The content "<b>" contains characters that the escaping changes, so a path that skips it shows
// up in the comparison.
Event note(int64_t kind = 1) {
  Event event;
  event.id = "abc";
  event.kind = kind;
  event.content = "<b>";
  return event;
}

std::string expectedEvent(std::string_view id, const Event& event) {
  std::string out;
  nostr::appendMessageEscaped(out, eventMessage(id, event, nostr::EventStrings::kClassic));
  return out + "\n";
}

class ListenersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    registry.removeListener(a_);
    registry.removeListener(b_);
  }
  RecordingSubscriber a_, b_;
};

TEST_F(ListenersTest, FanOutReachesEachMatchingSubscriptionOnce) {
  registry.setListener("both", a_, {kindsFilter({1}), kindsFilter({1, 2})});
  registry.setListener("other", a_, {kindsFilter({3})});
  registry.setListener("none", a_, {});
  registry.setListener("b", b_, {kindsFilter({1})});
  Event event = note();
  registry.notifyListeners(event, nostr::EventStrings::kClassic);
  EXPECT_EQ(a_.sent(), std::vector<std::string>{expectedEvent("both", event)});
  EXPECT_EQ(b_.sent(), std::vector<std::string>{expectedEvent("b", event)});
  // The escaping of WriteJSON applies to the shared bytes as well.
  EXPECT_NE(a_.sent()[0].find(R"(\u003cb\u003e)"), std::string::npos);
}

TEST_F(ListenersTest, RemovalAndReplacement) {
  registry.setListener("x", a_, {kindsFilter({1})});
  registry.setListener("x", a_, {kindsFilter({2})});
  registry.removeListenerId(a_, "unknown");
  registry.notifyListeners(note(1), nostr::EventStrings::kClassic);
  EXPECT_TRUE(a_.sent().empty());
  registry.notifyListeners(note(2), nostr::EventStrings::kClassic);
  EXPECT_EQ(a_.sent().size(), 1u);
  registry.removeListenerId(a_, "x");
  EXPECT_TRUE(registry.ListeningFilters().empty());
  registry.notifyListeners(note(2), nostr::EventStrings::kClassic);
  EXPECT_EQ(a_.sent().size(), 1u);
}

TEST_F(ListenersTest, ListeningFiltersAreDistinct) {
  EXPECT_TRUE(registry.ListeningFilters().empty());
  registry.setListener("1", a_, {kindsFilter({1, 0}), kindsFilter({5})});
  registry.setListener("2", a_, {kindsFilter({0, 1})});
  Filter limited = kindsFilter({5});
  limited.limit = 10;
  registry.setListener("3", b_, {limited});
  auto filters = registry.ListeningFilters();
  EXPECT_EQ(filters.size(), 2u);
  registry.removeListener(a_);
  filters = registry.ListeningFilters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].kinds, std::vector<int64_t>{5});
}

TEST_F(ListenersTest, RetiredConnectionRegistersNothing) {
  registry.removeListener(a_);
  registry.setListener("late", a_, {kindsFilter({1})});
  EXPECT_TRUE(registry.ListeningFilters().empty());
}

TEST(LateReq, AfterCleanupRegistersNothing) {
  RecordingSubscriber ws;
  tavrin_test::TestRelay relay;
  tavrin_test::CapturingLogger log;
  ClientContext context{ws, relay, nullptr, nullptr, relay, log, {}, registry};
  registry.removeListener(ws);  // the connection's cleanup ran while the message was in flight
  handleClientMessage(context, R"(["REQ","late",{"kinds":[1]}])");
  EXPECT_EQ(ws.sent(), std::vector<std::string>{"[\"EOSE\",\"late\"]\n"});
  EXPECT_TRUE(registry.ListeningFilters().empty());
}

// Each server keeps the subscriptions of its own connections; a relay's threads may hold the
// registry past the server's end, when the shutdown has emptied it.
TEST(ServerRegistry, OwnedByItsServerAndEmptiedWhenTheServerEnds) {
  tavrin_test::TestRelay relayA, relayB;
  std::unique_ptr<tavrin_test::WsClient> client;  // still open when server A ends
  std::shared_ptr<ListenerRegistry> listenersA;
  tavrin_test::RunningServer serverB(relayB, std::make_shared<tavrin_test::CapturingLogger>());
  {
    tavrin_test::RunningServer serverA(relayA, std::make_shared<tavrin_test::CapturingLogger>());
    client = tavrin_test::WsClient::Connect(serverA.addr());
    ASSERT_TRUE(client && client->SendText(R"(["REQ","s",{"kinds":[1]}])"));
    ASSERT_EQ(client->Receive(), "[\"EOSE\",\"s\"]\n");
    ASSERT_TRUE(tavrin_test::awaitListening(serverA.server(), {R"({"kinds":[1]})"}));
    EXPECT_TRUE(serverB.server().ListeningFilters().empty());
    listenersA = serverA.server().Listeners();
  }
  EXPECT_TRUE(listenersA->ListeningFilters().empty());
  EXPECT_TRUE(serverB.server().ListeningFilters().empty());
}

TEST(EventQueue, PutWaitsForTheTaker) {
  EventQueue queue;
  std::atomic<bool> returned{false};
  std::thread putter([&] {
    EXPECT_TRUE(queue.Put(note()));
    returned = true;
  });
  // Gives the other thread time to get into Put, which has to stay blocked until the event is
  // taken.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  auto taken = queue.Take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "abc");
  putter.join();
  EXPECT_TRUE(returned.load());
}

// Close ends a Take that is already waiting, with an empty result, and makes a later Put fail.
TEST(EventQueue, CloseWakesEveryone) {
  EventQueue queue;
  std::thread taker([&] { EXPECT_EQ(queue.Take(), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  queue.Close();
  taker.join();
  EXPECT_FALSE(queue.Put(note()));
}

TEST(Injector, FansOutInOrderAndEndsWhenTheQueueCloses) {
  RecordingSubscriber ws;
  registry.setListener("i", ws, {kindsFilter({1})});
  EventQueue queue;
  std::thread injector([&] { runInjector(registry, queue, nostr::EventStrings::kClassic); });
  Event first = note(), unmatched = note(9), second = note();
  second.id = "def";
  EXPECT_TRUE(queue.Put(first));
  EXPECT_TRUE(queue.Put(unmatched));
  EXPECT_TRUE(queue.Put(second));
  queue.Close();
  injector.join();
  EXPECT_EQ(ws.sent(),
            (std::vector<std::string>{expectedEvent("i", first), expectedEvent("i", second)}));
}

TEST(WorkerPool, GrowsWhileTasksBlock) {
  constexpr int kTasks = 16;
  std::latch allRunning(kTasks);
  std::atomic<int> done{0};
  {
    // The inner scope destroys the pool before the final check, while the latch and the counter
    // that the tasks use by reference are still alive.
    WorkerPool pool(1, 64, 50ms);
    for (int i = 0; i < kTasks; ++i) {
      // Every task waits for all the others: this completes only with kTasks threads at once.
      ASSERT_TRUE(pool.Submit([&] {
        allRunning.count_down();
        allRunning.wait();
        done++;
      }));
    }
    (void)tavrin_test::eventually([&] { return done.load() >= kTasks; }, 5s);
  }
  EXPECT_EQ(done.load(), kTasks);
}

}  // namespace
}  // namespace quobin
