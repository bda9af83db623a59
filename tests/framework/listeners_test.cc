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

namespace quobin {
namespace {

using namespace std::chrono_literals;

// Records what the framework sends, as the peer would receive it.
class RecordingSubscriber final : public Subscriber {
 public:
  ~RecordingSubscriber() override { removeListener(*this); }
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
    removeListener(a_);
    removeListener(b_);
  }
  RecordingSubscriber a_, b_;
};

TEST_F(ListenersTest, FanOutReachesEachMatchingSubscriptionOnce) {
  setListener("both", a_, {kindsFilter({1}), kindsFilter({1, 2})});
  setListener("other", a_, {kindsFilter({3})});
  setListener("none", a_, {});
  setListener("b", b_, {kindsFilter({1})});
  Event event = note();
  notifyListeners(event, nostr::EventStrings::kClassic);
  EXPECT_EQ(a_.sent(), std::vector<std::string>{expectedEvent("both", event)});
  EXPECT_EQ(b_.sent(), std::vector<std::string>{expectedEvent("b", event)});
  // The escaping of WriteJSON applies to the shared bytes as well.
  EXPECT_NE(a_.sent()[0].find(R"(\u003cb\u003e)"), std::string::npos);
}

TEST_F(ListenersTest, RemovalAndReplacement) {
  setListener("x", a_, {kindsFilter({1})});
  setListener("x", a_, {kindsFilter({2})});
  removeListenerId(a_, "unknown");
  notifyListeners(note(1), nostr::EventStrings::kClassic);
  EXPECT_TRUE(a_.sent().empty());
  notifyListeners(note(2), nostr::EventStrings::kClassic);
  EXPECT_EQ(a_.sent().size(), 1u);
  removeListenerId(a_, "x");
  EXPECT_TRUE(GetListeningFilters().empty());
  notifyListeners(note(2), nostr::EventStrings::kClassic);
  EXPECT_EQ(a_.sent().size(), 1u);
}

TEST_F(ListenersTest, ListeningFiltersAreDistinct) {
  EXPECT_TRUE(GetListeningFilters().empty());
  setListener("1", a_, {kindsFilter({1, 0}), kindsFilter({5})});
  setListener("2", a_, {kindsFilter({0, 1})});
  Filter limited = kindsFilter({5});
  limited.limit = 10;
  setListener("3", b_, {limited});
  auto filters = GetListeningFilters();
  EXPECT_EQ(filters.size(), 2u);
  removeListener(a_);
  filters = GetListeningFilters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].kinds, std::vector<int64_t>{5});
}

TEST_F(ListenersTest, RetiredConnectionRegistersNothing) {
  removeListener(a_);
  setListener("late", a_, {kindsFilter({1})});
  EXPECT_TRUE(GetListeningFilters().empty());
}

TEST(LateReq, AfterCleanupRegistersNothing) {
  RecordingSubscriber ws;
  tavrin_test::TestRelay relay;
  tavrin_test::CapturingLogger log;
  ClientContext context{ws, relay, nullptr, nullptr, relay, log};
  removeListener(ws);  // the connection's cleanup ran while the message was in flight
  handleClientMessage(context, R"(["REQ","late",{"kinds":[1]}])");
  EXPECT_EQ(ws.sent(), std::vector<std::string>{"[\"EOSE\",\"late\"]\n"});
  EXPECT_TRUE(GetListeningFilters().empty());
}

TEST(EventQueue, PutWaitsForTheTaker) {
  EventQueue queue;
  std::atomic<bool> returned{false};
  std::thread putter([&] {
    EXPECT_TRUE(queue.Put(note()));
    returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  auto taken = queue.Take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "abc");
  putter.join();
  EXPECT_TRUE(returned.load());
}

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
  setListener("i", ws, {kindsFilter({1})});
  EventQueue queue;
  std::thread injector([&] { runInjector(queue, nostr::EventStrings::kClassic); });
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
