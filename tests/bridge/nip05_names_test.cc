#include "bridge/state/nip05_names.h"

#include <gtest/gtest.h>

#include "bridge/core/entity.h"
#include "bridge/web/registration_status.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/support/memory_store.h"

namespace bridge {
namespace {

TEST(NameSlug, HostAndPathInNameCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.Example.com/blog/feed.xml", "example.com-blog-feed.xml"},
      {"http://example.com/", "example.com"},
      {"https://example.com:8443/a%20b/?x=1", "example.com-a-20b"},
      {"https://blog.example.org/2024/__rss__", "blog.example.org-2024-__rss__"},
      {"https://xn--mnchen-3ya.example/feed", "xn--mnchen-3ya.example-feed"},
      {"https://a.example/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
       "a.example-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {"not a url !!", "not-a-url"},
      {"///", "feed"},
  };
  for (const auto& [url, slug] : cases) {
    EXPECT_EQ(nameSlugFromUrl(url), slug) << url;
    EXPECT_LE(nameSlugFromUrl(url).size(), 40u);
  }
}

TEST(FeedNames, ClashesGetLongerSuffixesAndNamesNeverChange) {
  auto registry = FeedRegistry::Over(std::make_unique<bridge_test::MemoryStore>());
  ASSERT_TRUE(registry);
  auto names = FeedNames::Open((*registry)->store());
  ASSERT_TRUE(names);
  const std::string a = "abcd" + std::string(60, '1');
  const std::string b = "abcd" + std::string(60, '2');  // the same first four digits as a's
  const std::string c = "ef01" + std::string(60, '3');
  EXPECT_EQ((*names)->Assign(c, "https://x.example/feed").value(), "x.example-feed");
  EXPECT_EQ((*names)->Assign(a, "https://x.example/feed").value(), "x.example-feed-abcd");
  EXPECT_EQ((*names)->Assign(b, "https://x.example/feed").value(), "x.example-feed-abcd22");
  EXPECT_EQ((*names)->Assign(a, "https://y.example/other").value(), "x.example-feed-abcd");
  EXPECT_EQ((*names)->KeyOf("X.Example-Feed-ABCD"), a);
  EXPECT_EQ((*names)->NameOf(b), "x.example-feed-abcd22");
  EXPECT_FALSE((*names)->KeyOf("y.example-other"));
}

TEST(FeedNames, RecordsRegisteredBeforeNamesGetThemAtOpen) {
  auto registry = FeedRegistry::Over(std::make_unique<bridge_test::MemoryStore>());
  ASSERT_TRUE(registry);
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  ASSERT_TRUE((*registry)->Set(a, encodeEntity({"", "https://same.example/feed"})));
  ASSERT_TRUE((*registry)->Set(b, encodeEntity({"", "https://same.example/feed"})));
  ASSERT_TRUE((*registry)->Set(std::string(64, 'c'), "not an entity"));
  auto names = FeedNames::Open((*registry)->store());
  ASSERT_TRUE(names);
  ASSERT_TRUE((*names)->AssignMissing(**registry));
  EXPECT_EQ((*names)->NameOf(a), "same.example-feed");
  EXPECT_EQ((*names)->NameOf(b), "same.example-feed-bbbb");
  EXPECT_FALSE((*names)->NameOf(std::string(64, 'c')));
  ASSERT_TRUE((*names)->AssignMissing(**registry));  // nothing changes the second time
  EXPECT_EQ((*names)->NameOf(b), "same.example-feed-bbbb");
}

class TimingOutFetcher final : public feeds::HttpFetcher {
 public:
  nostr::Result<feeds::HttpResponse> Get(const std::string&) override {
    return nostr::Fail("Operation timed out after 5000 milliseconds with 0 bytes received");
  }
};

TEST(RegistrationStatus, TimeoutsAre504AndStoreFailures500) {
  TimingOutFetcher slow;
  using Kind = RegistrationFailure::Kind;
  EXPECT_EQ(registrationFailureStatus({Kind::kNoFeed, "", ""}, "http://x/", slow), 504);
  EXPECT_EQ(registrationFailureStatus({Kind::kBadFeed, "", "http://x/f"}, "http://x/", slow), 504);
  // The kind of failure comes first: this stays 500 although the fetcher would time out.
  EXPECT_EQ(registrationFailureStatus({Kind::kStore, "", "http://x/f"}, "http://x/", slow), 500);
  EXPECT_FALSE(isTimeout(nostr::Error::New("Failed to connect to 127.0.0.1 port 1")));
}

// Counts the downloads a status costs; answers as a server that gives no feed.
class CountingFetcher final : public feeds::HttpFetcher {
 public:
  nostr::Result<feeds::HttpResponse> Get(const std::string&) override {
    ++calls;
    return feeds::HttpResponse{200, "OK", "text/plain", "not a feed", {}};
  }
  int calls = 0;
};

TEST(RegistrationStatus, ACauseTheRegistrationSawCostsNoSecondDownload) {
  using Kind = RegistrationFailure::Kind;
  const nostr::Error timedOut = nostr::Error::New("Operation timed out after 5000 milliseconds");
  const nostr::Error refused = nostr::Error::New("Failed to connect to 127.0.0.1 port 1");
  struct Case {
    const char* name;
    RegistrationFailure failure;
    int status;
    int downloads;
  };
  const Case cases[] = {
      {"given URL timed out", {Kind::kNoFeed, "", "", timedOut, 0}, 504, 0},
      {"given URL refused", {Kind::kNoFeed, "", "", refused, 0}, 502, 0},
      {"given URL 404", {Kind::kNoFeed, "", "", std::nullopt, 404}, 502, 0},
      {"given URL a page without a feed", {Kind::kNoFeed, "", "", std::nullopt, 200}, 422, 0},
      {"feed timed out",
       {Kind::kBadFeed, "bad feed: Operation timed out after 60000 ms", "f"},
       504,
       0},
      {"feed 500",
       {Kind::kBadFeed, "bad feed: http error: 500 Internal Server Error", "f"},
       502,
       0},
      {"feed that does not parse",
       {Kind::kBadFeed, "bad feed: Failed to detect feed type", "f"},
       422,
       1},
  };
  for (const Case& c : cases) {
    CountingFetcher client;
    EXPECT_EQ(registrationFailureStatus(c.failure, "http://x/", client), c.status) << c.name;
    EXPECT_EQ(client.calls, c.downloads) << c.name;
  }
}

}  // namespace
}  // namespace bridge
