#include "bridge/state/signature_store.h"

#include <gtest/gtest.h>

#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "nostr/event.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/support/memory_store.h"

namespace bridge {
namespace {


std::string hex(char fill, char first = '0') {
  std::string text(64, fill);
  text[0] = first;
  return text;
}

std::string sigOf(char fill) { return std::string(128, fill); }

class SignatureStoreTest : public testing::Test {
 protected:
  SignatureStoreTest() { reopen(); }
  void reopen() {
    signatures.reset();
    // A new store over the same records, as LMDB reopened over its folder.
    kv = std::make_unique<bridge_test::SharedMemoryStore>(memory);
    auto store = SignatureStore::Open(*kv);
    ASSERT_TRUE(store) << store.error().message();
    signatures = std::move(*store);
  }

  bridge_test::MemoryStore memory;
  std::unique_ptr<KeyValueStore> kv;
  std::unique_ptr<SignatureStore> signatures;
};

TEST_F(SignatureStoreTest, FindsOnlyUnderTheSameEventAndKeyAndSurvivesAReopen) {
  const auto tag = SignatureStore::TagOf(hex('1'));
  const auto otherTag = SignatureStore::TagOf(hex('2'));
  signatures->Put(tag, {{hex('a'), hex('b'), sigOf('c')},
                        {"not hex", hex('b'), sigOf('d')},
                        {hex('a'), hex('e'), "short"},
                        // The next author in key order, with the same event id.
                        {hex('a', '1'), hex('b'), sigOf('9')}});
  signatures->Flush();
  for (bool reopened : {false, true}) {
    if (reopened) reopen();
    struct Case {
      std::string pubkey, id;
      SignatureStore::KeyTag tag;
      std::optional<std::string> sig;
    };
    const Case cases[] = {
        {hex('a'), hex('b'), tag, sigOf('c')},
        {hex('a'), hex('b'), otherTag, std::nullopt},  // made with another key
        {hex('f'), hex('b'), tag, std::nullopt},       // another author
        {hex('a'), hex('e'), tag, std::nullopt},       // its signature was not 128 digits
        {"not hex", hex('b'), tag, std::nullopt},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(signatures->Find(c.pubkey, c.id, c.tag), c.sig)
          << c.pubkey << " " << c.id << (reopened ? " after reopening" : "");
      const std::string ids[] = {c.id};
      EXPECT_EQ(signatures->FindAll(c.pubkey, ids, c.tag).sigs,
                std::vector<std::optional<std::string>>{c.sig})
          << c.pubkey << " " << c.id << (reopened ? " after reopening" : "");
    }
    const std::string ids[] = {hex('b'), hex('e'), "not hex", hex('b')};
    const SignatureStore::Found found = signatures->FindAll(hex('a'), ids, tag);
    EXPECT_EQ(found.sigs, (std::vector<std::optional<std::string>>{sigOf('c'), std::nullopt,
                                                                   std::nullopt, sigOf('c')}));
    // Whether the key holds records beyond those asked for, whatever key made them.
    EXPECT_FALSE(found.others);
    EXPECT_TRUE(signatures->FindAll(hex('a'), {}, otherTag).others);
    EXPECT_FALSE(signatures->FindAll(hex('f'), {}, tag).others);
  }
}

TEST_F(SignatureStoreTest, KeepOnlyDropsTheOtherEventsOfThatAuthorAlone) {
  const auto tag = SignatureStore::TagOf(hex('1'));
  // Authors whose keys sort next to each other, so a walk that overruns one shows.
  const std::string authors[] = {hex('5', '4'), hex('5', '5'), hex('5', '6')};
  for (const std::string& author : authors) {
    signatures->Put(tag, {{author, hex('1'), sigOf('1')},
                          {author, hex('2'), sigOf('2')},
                          {author, hex('3'), sigOf('3')}});
  }
  signatures->KeepOnly(authors[1], {hex('2'), hex('9')});
  // A put queued after the removal is not undone by it.
  signatures->Put(tag, {{authors[1], hex('3'), sigOf('3')}});
  signatures->Flush();
  struct Case {
    const std::string& author;
    char id;
    bool kept;
  };
  const Case cases[] = {
      {authors[0], '1', true},  {authors[0], '2', true}, {authors[0], '3', true},
      {authors[1], '1', false}, {authors[1], '2', true}, {authors[1], '3', true},
      {authors[2], '1', true},  {authors[2], '2', true}, {authors[2], '3', true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signatures->Find(c.author, hex(c.id), tag).has_value(), c.kept)
        << c.author << " " << c.id;
  }
}

// Relays over one store, one after another, as across a restart.
class SignatureReuse : public testing::Test {
 protected:
  static constexpr char kUrl[] = "https://many.example/feed.xml";

  SignatureReuse() {
    key = *nostr::publicKeyOf(privateKeyFromFeed(bridge_test::kSecret, kUrl));
    feeds.Add(kUrl, feedOf(40));
  }

  static feeds::Feed feedOf(int items) {
    // Dated, so that the profile is the same event in every second.
    feeds::Feed feed{.Title = "Many",
                     .Link = "https://many.example/",
                     .PublishedAt = nostr::Timestamp::FromUnix(900)};
    for (int i = 0; i < items; ++i) {
      const std::string n = std::to_string(i);
      feed.Items.push_back(feeds::FeedItem{.Title = "item " + n,
                                           .Description = "<p>text " + n + "</p>",
                                           .Link = "https://many.example/" + n,
                                           .PublishedAt = nostr::Timestamp::FromUnix(1000 + i)});
    }
    return feed;
  }

  // A relay process: its metrics (where its signatures are counted) and the relay, over the
  // fixture's store, which outlives it as a folder would.
  struct Started {
    uint64_t curveSignatures() const {
      return static_cast<uint64_t>(bridge_test::scraped(*metrics, "tavrin_signatures_made_total"));
    }
    std::unique_ptr<Metrics> metrics = std::make_unique<Metrics>();
    std::unique_ptr<FeedRelay> relay;
  };

  Started start() {
    Started started;
    auto registry = FeedRegistry::Over(std::make_unique<bridge_test::SharedMemoryStore>(store));
    EXPECT_TRUE(registry);
    registries.push_back(std::move(*registry));
    started.relay = std::make_unique<FeedRelay>(RelaySettings{
        .secret = bridge_test::kSecret,
        .feeds = &feeds,
        .discovery = &discovery,
        .log = &log,
        .registry = registries.back().get(),
        .metrics = started.metrics.get(),
        .updateDelay = std::chrono::hours(24),
        .listeningFilters = [] { return std::vector<nostr::Filter>{}; },
    });
    EXPECT_TRUE(started.relay->Init());
    EXPECT_TRUE(registries.back()->Set(key, encodeEntity(Entity{"", kUrl})));
    return started;
  }

  std::vector<nostr::Event> query(Started& started) {
    nostr::Filter filter{.authors = std::vector<std::string>{key}};
    return *started.relay->Storage().QueryEvents(filter);
  }

  bridge_test::MemoryStore store;
  // One registry over the store per relay started, as each process opens its own.
  std::vector<std::unique_ptr<FeedRegistry>> registries;
  bridge_test::FakeFeedSource feeds;
  bridge_test::FakeFetcher discovery;
  bridge_test::RecordingLog log;
  std::string key;
};

TEST_F(SignatureReuse, ARestartSendsTheSameBytesWithoutSigningAgain) {
  std::vector<std::string> first;
  {
    auto relay = start();
    for (const nostr::Event& event : query(relay))
      first.push_back(nostr::encodeEvent(event, nostr::EventStrings::kClassic));
    EXPECT_EQ(relay.curveSignatures(), 41u);
    (void)query(relay);
    EXPECT_EQ(relay.curveSignatures(), 41u);
  }
  // Signed across threads, yet each as signEvent alone signs it.
  const std::string signingKey = privateKeyFromFeed(bridge_test::kSecret, kUrl);
  ASSERT_EQ(first.size(), 41u);
  auto restarted = start();
  std::vector<nostr::Event> again = query(restarted);
  EXPECT_EQ(restarted.curveSignatures(), 0u);
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(nostr::encodeEvent(again[i], nostr::EventStrings::kClassic), first[i]) << i;
    nostr::Event fresh = again[i];
    fresh.id.clear();
    fresh.sig.clear();
    ASSERT_TRUE(nostr::signEvent(fresh, signingKey, nostr::EventStrings::kClassic));
    EXPECT_EQ(nostr::encodeEvent(fresh, nostr::EventStrings::kClassic), first[i]) << i;
  }
}

TEST_F(SignatureReuse, ItemsThatLeftTheFeedLoseTheirSignaturesOnItsNextDownload) {
  std::string goneId;
  {
    auto relay = start();
    goneId = query(relay).back().id;
    feeds.Add(kUrl, feedOf(39));  // a new download: the last item is gone
    EXPECT_EQ(query(relay).size(), 40u);
  }
  auto signatures = SignatureStore::Open(store);
  ASSERT_TRUE(signatures);
  const auto tag = SignatureStore::TagOf(privateKeyFromFeed(bridge_test::kSecret, kUrl));
  EXPECT_FALSE((*signatures)->Find(key, goneId, tag));
  signatures->reset();
  // The items still there cost nothing after a restart; the one back costs one signature.
  feeds.Add(kUrl, feedOf(40));
  auto restarted = start();
  EXPECT_EQ(query(restarted).back().id, goneId);
  EXPECT_EQ(restarted.curveSignatures(), 1u);
}

}  // namespace
}  // namespace bridge
