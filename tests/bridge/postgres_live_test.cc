// Live updates across instances sharing a PostgreSQL registry: the feed leases and the NOTIFY
// fan-out against a real server, where TAVRIN_TEST_REGISTRY_URL names one (the cluster test
// starts one); those cases skip elsewhere. Several lease or fan-out objects over one database
// stand for several instances. Lease expiry runs on the database's clock, which no test can
// move, so these cases use short real lease periods and bounded waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "bridge/postgres/postgres_fanout.h"
#include "bridge/postgres/postgres_leases.h"
#include "bridge/postgres/postgres_pool.h"
#include "bridge/postgres/postgres_store.h"
#include "nostr/event.h"
#include "tests/support/eventually.h"

namespace bridge {
namespace {

using std::chrono::milliseconds;
using Keys = std::unordered_set<std::string>;
using Clock = std::chrono::steady_clock;

const char* postgresUrl() { return std::getenv("TAVRIN_TEST_REGISTRY_URL"); }

// A feed key of this run alone: the database outlives the test.
std::string freshKey() {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 64; ++i) key += digits[random() % 16];
  return key;
}

nostr::Event eventWith(std::string content) {
  nostr::Event event;
  event.pubkey = std::string(64, 'a');
  event.created_at = nostr::Timestamp::FromUnix(1'700'000'000);
  event.kind = 1;
  event.tags = {{"r", "https://example.com/\"quoted\""}};
  event.content = std::move(content);
  event.id = freshKey();  // unique, so runs never meet each other's events
  event.sig = std::string(128, 'b');
  return event;
}

// The stored form of live updates: every event comes back as it went, whatever its texts hold
// and however large.
TEST(LiveUpdateStoredForm, EveryEventComesBackTheSame) {
  struct Case {
    const char* what;
    std::string content;
  };
  const Case cases[] = {
      {"plain", "hello"},
      {"escapes and controls", std::string("a\"b\\c\n\t\x01\x1f", 10) + std::string(1, '\0')},
      {"non-ASCII", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      {"larger than a notification could carry", std::string(20000, 'x')},
      {"invalid UTF-8", "bad \xff\xfe byte"},
  };
  for (const Case& c : cases) {
    const nostr::Event event = eventWith(c.content);
    auto decoded = nostr::decodeEvent(storedUpdate(event));
    ASSERT_TRUE(decoded) << c.what;
    EXPECT_EQ(*decoded, event) << c.what;
  }
}

class PostgresLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (postgresUrl() == nullptr) {
      GTEST_SKIP() << "TAVRIN_TEST_REGISTRY_URL is not set (the cluster test sets it)";
    }
    // Opening the store brings the schema up to date.
    auto store = openPostgresStore(PostgresOptions{.url = postgresUrl()});
    ASSERT_TRUE(store) << store.error().message();
    auto pool = PgPool::Open(postgresUrl(), 4);
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = std::move(*pool);
  }

  // Each case's instances leave at its end, so that later cases' census counts only theirs.
  void TearDown() override {
    if (!pool_) return;
    for (const std::string& owner : owners_) {
      PgFeedLeases(*pool_, milliseconds(1000), owner, [](std::string_view) {}).Leave();
    }
  }

  std::unique_ptr<PgFeedLeases> instance(milliseconds period) {
    std::string owner = leaseOwnerName();
    {
      std::lock_guard lock(ownersMu_);
      owners_.push_back(owner);
    }
    return std::make_unique<PgFeedLeases>(*pool_, period, std::move(owner),
                                          [](std::string_view) {});
  }

  std::unique_ptr<PgPool> pool_;
  std::mutex ownersMu_;
  std::vector<std::string> owners_;
};

TEST_F(PostgresLive, EachFeedHasOneOwnerWhoRenewsAndReleasesIt) {
  auto a = instance(std::chrono::seconds(30));
  auto b = instance(std::chrono::seconds(30));
  const std::string k1 = freshKey(), k2 = freshKey(), k3 = freshKey();

  EXPECT_EQ(a->Refresh({k1, k2}), (Keys{k1, k2}));
  EXPECT_EQ(b->Refresh({k1, k2, k3}), (Keys{k3}));
  EXPECT_EQ(a->Refresh({k1, k2}), (Keys{k1, k2}));  // renewed
  EXPECT_TRUE(a->Owns(k1));
  EXPECT_FALSE(b->Owns(k1));
  EXPECT_TRUE(b->Owns(k3));

  // Given up, a lease goes to the next instance that asks, long before it would expire.
  a->Release({k1});
  EXPECT_FALSE(a->Owns(k1));
  EXPECT_EQ(b->Refresh({k1, k2, k3}), (Keys{k1, k3}));
  EXPECT_EQ(a->Refresh({k1, k2}), (Keys{k2}));
  // A lease no longer wanted here is no longer counted as ours.
  EXPECT_EQ(b->Refresh({k3}), (Keys{k3}));
  EXPECT_FALSE(b->Owns(k1));

  // Only feed keys are leased.
  EXPECT_EQ(a->Refresh({"not a feed key", k1 + "," + k2}), Keys{});
}

TEST_F(PostgresLive, ALeaseNotRenewedPassesToAnotherWithinItsPeriod) {
  const milliseconds period(2000);
  auto owner = instance(period);
  auto other = instance(period);
  const std::string key = freshKey();

  const Clock::time_point renewed = Clock::now();
  ASSERT_EQ(owner->Refresh({key}), (Keys{key}));
  EXPECT_EQ(other->Refresh({key}), Keys{});
  // The owner stops renewing (as if killed); the other keeps asking.
  ASSERT_TRUE(tavrin_test::eventually([&] { return other->Refresh({key}) == Keys{key}; },
                                      std::chrono::seconds(10)));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - renewed);
  EXPECT_LE(took, period) << "taken over after " << took.count() << " ms";
  // Not before the owner itself stopped counting the lease as its own.
  EXPECT_GE(took, period * 2 / 3);
  EXPECT_FALSE(owner->Owns(key));
}

// Instances refreshing at once, with leases short enough to lapse between refreshes, never
// both count one feed as theirs at the same moment.
TEST_F(PostgresLive, InstancesRacingForFeedsNeverOwnOneAtOnce) {
  const milliseconds period(200);
  const Keys keys = {freshKey(), freshKey(), freshKey(), freshKey(), freshKey()};
  struct Held {
    int instance;
    Clock::time_point from, until;
  };
  std::mutex mu;
  std::map<std::string, std::vector<Held>> held;
  std::vector<std::thread> instances;
  for (int n = 0; n < 4; ++n) {
    instances.emplace_back([&, n] {
      auto leases = instance(period);
      std::mt19937 random(n);
      for (int round = 0; round < 15; ++round) {
        const Clock::time_point began = Clock::now();
        const Keys owned = leases->Refresh(keys);
        const Clock::time_point from = Clock::now();
        {
          std::lock_guard lock(mu);
          for (const std::string& key : owned) {
            held[key].push_back({n, from, began + period * 2 / 3});
          }
        }
        // Often late enough for the lease to lapse (it expires 150 ms after a refresh).
        std::this_thread::sleep_for(milliseconds(random() % 250));
      }
    });
  }
  for (std::thread& t : instances) t.join();
  size_t owners = 0;
  for (const auto& [key, spans] : held) {
    std::unordered_set<int> distinct;
    for (const Held& x : spans) distinct.insert(x.instance);
    owners += distinct.size();
  }
  // Lapsed leases were taken over, so the race was run, not just one owner renewing.
  EXPECT_GT(owners, keys.size());
  for (const auto& [key, spans] : held) {
    for (const Held& x : spans) {
      for (const Held& y : spans) {
        if (x.instance == y.instance) continue;
        EXPECT_FALSE(x.from < y.until && y.from < x.until)
            << "instances " << x.instance << " and " << y.instance << " both held " << key;
      }
    }
  }
}

// Two fan-outs stand for two instances: every event published by one reaches both sinks once,
// byte for byte, whatever its size or texts.
TEST_F(PostgresLive, EveryInstanceHearsEachEventOnceWhateverItsSize) {
  struct Heard {
    std::mutex mu;
    std::vector<nostr::Event> events;
    size_t size() {
      std::lock_guard lock(mu);
      return events.size();
    }
  };
  Heard first, second;
  auto sinkOf = [](Heard& heard) {
    return [&heard](nostr::Event event) {
      std::lock_guard lock(heard.mu);
      heard.events.push_back(std::move(event));
      return true;
    };
  };
  auto a = PgUpdateFanOut::Start(postgresUrl(), *pool_, sinkOf(first), [](std::string_view) {});
  auto b = PgUpdateFanOut::Start(postgresUrl(), *pool_, sinkOf(second), [](std::string_view) {});
  ASSERT_TRUE(a && b);

  const std::vector<nostr::Event> sent = {eventWith("small"), eventWith(std::string(20000, 'L')),
                                          eventWith("bad \xff byte")};
  for (const nostr::Event& event : sent) ASSERT_TRUE((*a)->Publish(event));
  ASSERT_TRUE((*b)->Publish(sent[0]));  // heard again, as after a takeover: handed on once
  for (Heard* heard : {&first, &second}) {
    ASSERT_TRUE(tavrin_test::eventually([&] { return heard->size() >= sent.size(); }));
  }
  // Anything heard twice would have arrived by now, after the later events.
  ASSERT_TRUE((*a)->Publish(eventWith("last")));
  for (Heard* heard : {&first, &second}) {
    ASSERT_TRUE(tavrin_test::eventually([&] { return heard->size() >= sent.size() + 1; }));
    std::lock_guard lock(heard->mu);
    ASSERT_EQ(heard->events.size(), sent.size() + 1);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(nostr::encodeEvent(heard->events[i], nostr::EventStrings::kClassic),
                nostr::encodeEvent(sent[i], nostr::EventStrings::kClassic))
          << i;
    }
  }
}

// Three instances wanting the same feeds: the first, alone, takes them all; once the others
// announce themselves the leases spread to within one share and its slack, every feed held
// by exactly one; when one leaves, the other two take its feeds.
TEST_F(PostgresLive, LeasesSpreadWithinAShareAndMoveWhenAnInstanceComesOrGoes) {
  const milliseconds period(2000);
  Keys keys;
  while (keys.size() < 30) keys.insert(freshKey());
  std::vector<std::unique_ptr<PgFeedLeases>> instances;
  for (int n = 0; n < 3; ++n) instances.push_back(instance(period));
  std::vector<Keys> owned(3);

  // One round of refreshes among the first `live`; true once the leases are spread.
  auto spread = [&](size_t live) {
    Keys all;
    size_t held = 0;
    for (size_t n = 0; n < live; ++n) {
      owned[n] = instances[n]->Refresh(keys);
      held += owned[n].size();
      all.insert(owned[n].begin(), owned[n].end());
    }
    const size_t share = (keys.size() + live - 1) / live;
    bool within = true;
    for (size_t n = 0; n < live; ++n) within = within && owned[n].size() <= share + 1 + share / 10;
    EXPECT_EQ(held, all.size()) << "a feed held twice";
    return within && all == keys;
  };
  ASSERT_TRUE(spread(1));
  EXPECT_EQ(owned[0], keys);
  ASSERT_TRUE(tavrin_test::eventually([&] { return spread(3); }, std::chrono::seconds(20)))
      << owned[0].size() << "/" << owned[1].size() << "/" << owned[2].size();

  instances[2]->Leave();
  const Clock::time_point left = Clock::now();
  ASSERT_TRUE(tavrin_test::eventually([&] { return spread(2); }, std::chrono::seconds(20)))
      << owned[0].size() << "/" << owned[1].size();
  // Its feeds were free at once: taken at the next refresh, not when they would have expired.
  EXPECT_LT(Clock::now() - left, period / 2);
}

// Feeds that only one instance wants are polled by it even beyond its share: free for half a
// lease period with nobody else taking them, they are taken whatever the shares say.
TEST_F(PostgresLive, FeedsOnlyOneInstanceWantsAreTakenBeyondItsShare) {
  const milliseconds period(2000);
  Keys shared, onlyFirst;
  while (shared.size() < 6) shared.insert(freshKey());
  while (onlyFirst.size() < 25) onlyFirst.insert(freshKey());
  Keys firstWants = shared;
  firstWants.insert(onlyFirst.begin(), onlyFirst.end());
  auto first = instance(period);
  auto second = instance(period);
  auto third = instance(period);
  Keys firstHeld;
  size_t rounds = 0;
  ASSERT_TRUE(tavrin_test::eventually(
      [&] {
        ++rounds;
        second->Refresh(shared);
        third->Refresh(shared);
        // 31 feeds over 3 instances: a share of 11 and a slack of 2, far fewer than 25.
        firstHeld = first->Refresh(firstWants);
        return std::ranges::all_of(onlyFirst,
                                   [&](const std::string& key) { return firstHeld.contains(key); });
      },
      std::chrono::seconds(20)))
      << firstHeld.size();
  EXPECT_GT(rounds, 1u) << "taken at once, so the shares were not in force";
}

// A fan-out started late hands on nothing published before it started, and every event after,
// in order, once, many more than one read of the table brings.
TEST_F(PostgresLive, AFanOutStartsAtTheEndAndReadsEveryLaterEventInOrder) {
  std::mutex mu;
  std::vector<std::string> heard;
  auto early = PgUpdateFanOut::Start(
      postgresUrl(), *pool_, [](nostr::Event) { return true; }, [](std::string_view) {});
  ASSERT_TRUE(early);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*early)->Publish(eventWith("before")));
  auto late = PgUpdateFanOut::Start(
      postgresUrl(), *pool_,
      [&](nostr::Event event) {
        std::lock_guard lock(mu);
        heard.push_back(event.content);
        return true;
      },
      [](std::string_view message) { ADD_FAILURE() << message; });
  ASSERT_TRUE(late);
  std::vector<std::string> sent;
  for (int i = 0; i < 600; ++i) {
    sent.push_back("after " + std::to_string(i));
    ASSERT_TRUE((*early)->Publish(eventWith(sent.back())));
  }
  ASSERT_TRUE(tavrin_test::eventually([&] {
    std::lock_guard lock(mu);
    return heard.size() >= sent.size();
  })) << heard.size();
  ASSERT_TRUE((*early)->Publish(eventWith("last")));
  ASSERT_TRUE(tavrin_test::eventually([&] {
    std::lock_guard lock(mu);
    return heard.size() >= sent.size() + 1;
  }));
  std::lock_guard lock(mu);
  sent.push_back("last");
  EXPECT_EQ(heard, sent);
}

}  // namespace
}  // namespace bridge
