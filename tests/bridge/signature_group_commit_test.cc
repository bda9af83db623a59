// The signature store's group commit: writes queued within an interval go to the disk in one
// transaction, none is lost when the store closes, a write queued alone still reaches the disk
// by the end of its interval without anyone asking, and signing never waits for the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "bridge/core/feed_keys.h"
#include "bridge/events/event_signer.h"
#include "bridge/state/signature_store.h"
#include "tests/support/eventually.h"
#include "tests/support/memory_store.h"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A space in memory that calls beforeWrite ahead of each transaction.
class WatchedSpace : public KeyValueSpace {
 public:
  nostr::Result<std::optional<std::string>> Get(std::string_view key) const final {
    return inner_.Get(key);
  }
  nostr::Status Put(std::string_view key, std::string_view value) final {
    beforeWrite();
    return inner_.Put(key, value);
  }
  nostr::Status PutMany(std::span<const Record> records) final {
    beforeWrite();
    return inner_.PutMany(records);
  }
  nostr::Status Erase(std::string_view key) final {
    beforeWrite();
    return inner_.Erase(key);
  }
  nostr::Status Walk(std::string_view from, size_t limit, const Visitor& visit) const final {
    return inner_.Walk(from, limit, visit);
  }

 protected:
  virtual void beforeWrite() = 0;

 private:
  bridge_test::MemorySpace inner_;
};

// Counts its transactions and notes when the first one came.
class CountingSpace final : public WatchedSpace {
 public:
  size_t Commits() const {
    nostr::MutexLock lock(mu_);
    return commits_;
  }
  Clock::time_point FirstCommit() const {
    nostr::MutexLock lock(mu_);
    return firstCommit_;
  }

 private:
  void beforeWrite() override {
    nostr::MutexLock lock(mu_);
    if (commits_++ == 0) firstCommit_ = Clock::now();
  }

  mutable nostr::Mutex mu_;
  size_t commits_ GUARDED_BY(mu_) = 0;
  Clock::time_point firstCommit_ GUARDED_BY(mu_);
};

std::string hexOf(size_t n, size_t digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(digits, '0');
  for (size_t i = digits; i-- > 0 && n > 0; n /= 16) text[i] = kDigits[n % 16];
  return text;
}

const std::string kAuthor(64, 'a');
const SignatureStore::KeyTag kTag = SignatureStore::TagOf(std::string(64, '1'));

SignatureStore::Entry entry(size_t n) { return {kAuthor, hexOf(n, 64), hexOf(n + 7, 128)}; }

bool holds(const SignatureStore& store, size_t n) {
  return store.Find(kAuthor, hexOf(n, 64), kTag) == hexOf(n + 7, 128);
}

TEST(SignatureGroupCommit, WritesOfManyThreadsWithinTheIntervalAreOneTransaction) {
  CountingSpace space;
  SignatureStore store(space, std::chrono::hours(1));
  std::vector<std::thread> writers;
  for (size_t t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (size_t i = 0; i < 50; ++i) store.Put(kTag, {entry(t * 100 + i)});
    });
  }
  for (std::thread& writer : writers) writer.join();
  store.KeepOnly(std::string(64, 'b'), {});  // another author's removal joins the same group
  // The interval is an hour: nothing was written while the writes came.
  EXPECT_EQ(space.Commits(), 0u);
  store.Flush();
  EXPECT_EQ(space.Commits(), 1u);
  for (size_t t = 0; t < 4; ++t) {
    for (size_t i = 0; i < 50; ++i) EXPECT_TRUE(holds(store, t * 100 + i)) << t << " " << i;
  }
}

TEST(SignatureGroupCommit, AWriteAloneIsWrittenByTheEndOfItsIntervalNotAtOnce) {
  CountingSpace space;
  constexpr auto kInterval = 100ms;
  SignatureStore store(space, kInterval);
  const Clock::time_point queued = Clock::now();
  store.Put(kTag, {entry(1)});
  ASSERT_TRUE(tavrin_test::eventually([&] { return space.Commits() > 0; }));
  // A lower bound only: a loaded machine writes later, never sooner.
  EXPECT_GE(space.FirstCommit() - queued, kInterval);
  EXPECT_TRUE(holds(store, 1));
  EXPECT_EQ(space.Commits(), 1u);
}

TEST(SignatureGroupCommit, AnOrderlyCloseWritesWhatIsQueuedInOneTransaction) {
  CountingSpace space;
  {
    SignatureStore store(space, std::chrono::hours(1));
    for (size_t i = 0; i < 300; ++i) store.Put(kTag, {entry(i)});
  }
  EXPECT_EQ(space.Commits(), 1u);
  SignatureStore reopened(space);
  for (size_t i = 0; i < 300; ++i) EXPECT_TRUE(holds(reopened, i)) << i;
}

TEST(SignatureGroupCommit, AFlushWritesAtOnceAndLaterWritesStartANewGroup) {
  CountingSpace space;
  SignatureStore store(space, std::chrono::hours(1));
  store.Flush();  // nothing queued: returns without a transaction
  EXPECT_EQ(space.Commits(), 0u);
  store.Put(kTag, {entry(1)});
  store.Flush();
  store.Put(kTag, {entry(2)});
  store.Put(kTag, {entry(3)});
  store.Flush();
  EXPECT_EQ(space.Commits(), 2u);
  for (size_t n : {1, 2, 3}) EXPECT_TRUE(holds(store, n)) << n;
}

// A space whose transactions hang until released, as a disk that stalls.
class StallingSpace final : public WatchedSpace {
 public:

  bool Stalled() {
    nostr::MutexLock lock(mu_);
    return stalled_;
  }
  void Release() {
    nostr::MutexLock lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void beforeWrite() override {
    nostr::MutexLock lock(mu_);
    stalled_ = true;
    changed_.wait(mu_, [this]() REQUIRES(mu_) { return released_; });
  }

  nostr::Mutex mu_;
  std::condition_variable_any changed_;  // over mu_
  bool stalled_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

TEST(SignatureGroupCommit, SigningNeverWaitsForADiskThatStalls) {
  StallingSpace space;
  SignatureStore store(space, 0ms);
  EventSigner signer(100, nostr::EventStrings::kClassic);
  signer.UseStore(&store);
  const std::string key = privateKeyFromFeed("s", "https://stall.example/feed");
  const std::string pubkey = *nostr::publicKeyOf(key);
  auto notes = [&](int first) {
    std::vector<nostr::Event> events(20);
    for (int i = 0; i < 20; ++i) {
      events[i].pubkey = pubkey;
      events[i].kind = 1;
      events[i].content = "note " + std::to_string(first + i);
    }
    return events;
  };
  std::vector<nostr::Event> first = notes(0);
  signer.SignAll(first, key);
  ASSERT_TRUE(tavrin_test::eventually([&] { return space.Stalled(); }));
  // The writer is stuck in its transaction; more signing goes on regardless.
  std::atomic<bool> signedMore{false};
  std::vector<nostr::Event> second = notes(100);
  std::thread caller([&] {
    signer.SignAll(second, key);
    signer.SignFeed(pubkey, second, key);
    signedMore = true;
  });
  const bool finished = tavrin_test::eventually([&] { return signedMore.load(); });
  space.Release();
  caller.join();
  EXPECT_TRUE(finished);
  store.Flush();
  for (const nostr::Event& event : second) {
    EXPECT_EQ(store.Find(pubkey, event.id, SignatureStore::TagOf(key)), event.sig);
  }
}

}  // namespace
}  // namespace bridge
