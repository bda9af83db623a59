#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>

#include "bridge/app/feed_relay.h"
#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "bridge/core/process_log.h"
#include "bridge/core/query_string.h"
#include "bridge/state/lmdb_store.h"
#include "nostr/event.h"
#include "tests/bridge/bridge_fakes.h"

namespace bridge {
namespace {

using bridge_test::FakeFeedSource;
using bridge_test::FakeFetcher;
using bridge_test::RecordingLog;
using bridge_test::RelayHarness;
using bridge_test::TempDir;

TEST(Relay, NameAndRefusals) {
  RelayHarness h;
  EXPECT_EQ(h.relay->Name(), "quobin-feedwick");
  nostr::Event events[3];
  events[1].kind = 1;
  events[1].content = "hello";
  events[2].kind = 5;
  events[2].tags = {{"e", "abc"}};
  for (const nostr::Event& event : events) {
    EXPECT_FALSE(h.relay->AcceptEvent(event));
    auto saved = h.relay->Storage().SaveEvent(event);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "blocked: we don't accept any events");
  }
  for (const char* id :
       {"", "abc", "0000000000000000000000000000000000000000000000000000000000000000"}) {
    auto deleted = h.relay->Storage().DeleteEvent(id, "pubkey");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "blocked: we can't delete any events");
  }
  EXPECT_TRUE(h.relay->Storage().Init());
  EXPECT_EQ(&h.relay->Storage(), &h.relay->Storage());
  EXPECT_EQ(&h.relay->InjectEvents(), &h.relay->InjectEvents());
  // The relay is an Injector and an Informationer (its NIP-11 settings), and nothing else of
  // the optional contracts.
  quobin::Relay* base = h.relay.get();
  EXPECT_NE(dynamic_cast<quobin::Injector*>(base), nullptr);
  EXPECT_NE(dynamic_cast<quobin::Informationer*>(base), nullptr);
  EXPECT_EQ(dynamic_cast<quobin::ShutdownAware*>(base), nullptr);
  EXPECT_EQ(dynamic_cast<quobin::CustomWebSocketHandler*>(base), nullptr);
  EXPECT_EQ(dynamic_cast<quobin::AdvancedQuerier*>(&h.relay->Storage()), nullptr);
}

struct InitOutcome {
  nostr::Status status;
  std::vector<std::string> fatal;
  // The key the relay gives kFeedUrl's feed, which follows from the secret it works with;
  // empty when it answered nothing.
  std::string feedKey;
  std::vector<std::string> log;
};

constexpr char kFeedUrl[] = "https://blog.example/feed.xml";

InitOutcome initWith(const char* secret, const std::string& registryDirectory) {
  FakeFeedSource feeds;
  feeds.Add(kFeedUrl, feeds::Feed{.Title = "Blog"});
  FakeFetcher discovery;
  RecordingLog log;
  InitOutcome outcome;
  // The feed registered under the key the given secret makes, as a registration would.
  const std::string key = *nostr::publicKeyOf(
      bridge::privateKeyFromFeed(secret == nullptr ? "" : secret, kFeedUrl));
  if (auto store = bridge::openLmdbStore(registryDirectory)) {
    (void)(*(*store)->Space(""))->Put(key, bridge::encodeEntity(bridge::Entity{"", kFeedUrl}));
  }
  FeedRelay relay(RelaySettings{
      .secret = secret == nullptr ? std::nullopt : std::optional<std::string>(secret),
      .feeds = &feeds,
      .discovery = &discovery,
      .log = &log,
      .registryDirectory = registryDirectory,
      .updateDelay = std::chrono::hours(24),
      .fatal = [&outcome](std::string_view message) { outcome.fatal.emplace_back(message); },
  });
  outcome.status = relay.Init();
  if (outcome.status) {
    nostr::Filter profile{.kinds = std::vector<int64_t>{0}, .authors = std::vector<std::string>{key}};
    auto answer = relay.Storage().QueryEvents(profile);
    if (answer && answer->size() == 1) outcome.feedKey = answer->front().pubkey;
  }
  outcome.log = log.lines();
  return outcome;
}

TEST(RelayInit, SecretIsRequiredButMayBeEmpty) {
  TempDir dir;
  const std::string db = (dir.path() / "db").string();

  InitOutcome missing = initWith(nullptr, db);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(),
            "failed to process env config: required key SECRET missing value");
  EXPECT_TRUE(missing.fatal.empty());

  EXPECT_TRUE(missing.log.empty());

  InitOutcome empty = initWith("", db);
  EXPECT_TRUE(empty.status);
  EXPECT_EQ(empty.feedKey, *nostr::publicKeyOf(bridge::privateKeyFromFeed("", kFeedUrl)));
  EXPECT_EQ(empty.log,
            std::vector<std::string>{
                "warning: SECRET is empty, so anyone can derive every feed's private key"});

  InitOutcome set = initWith("hunter2", db);
  EXPECT_TRUE(set.status);
  EXPECT_EQ(set.feedKey, *nostr::publicKeyOf(bridge::privateKeyFromFeed("hunter2", kFeedUrl)));
  EXPECT_TRUE(set.log.empty());
}

TEST(RelayInit, UnopenableRegistryIsFatalAndNamesNoSecret) {
  TempDir dir;
  const std::string file = (dir.path() / "db").string();
  std::ofstream(file) << "a file where the registry should be";
  InitOutcome outcome = initWith("hunter2", file);
  EXPECT_FALSE(outcome.status);
  ASSERT_EQ(outcome.fatal.size(), 1u);
  EXPECT_EQ(outcome.fatal[0].rfind("failed to open db: ", 0), 0u) << outcome.fatal[0];
  EXPECT_EQ(outcome.fatal[0].find("hunter2"), std::string::npos);
  EXPECT_TRUE(outcome.log.empty());
}

TEST(ProcessLog, LineIsLocalDateTimeBlankMessageNewline) {
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  struct Case {
    const char* message;
    const char* rest;
  };
  const Case cases[] = {
      {"checking for updates; 0 filters active", "checking for updates; 0 filters active\n"},
      {"ends with a newline\n", "ends with a newline\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    const std::string line = formatLogLine(c.message);
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
    EXPECT_EQ(line.substr(20), c.rest);
  }
}

TEST(QueryString, FirstValueDecodedWithPlusAsBlank) {
  struct Case {
    const char* query;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"other=1", std::nullopt},
      {"url=https%3A%2F%2Fx%2Ffeed", "https://x/feed"},
      {"url=a+b%20c%2Bd", "a b c+d"},
      {"url=first&url=second", "first"},
      {"x=1&&url=&url=second", ""},
      {"url", ""},
      {"u%72l=named+by+escape", "named by escape"},
      {"url=bad%zz&url=good", "good"},  // a pair that does not decode is skipped
      {"url=trunc%4", std::nullopt},
      {"URL=upper", std::nullopt},
      {"url=a=b", "a=b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstQueryValue(c.query, "url"), c.url) << c.query;
  }
}

}  // namespace
}  // namespace bridge
