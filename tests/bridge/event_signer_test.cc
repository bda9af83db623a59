#include "bridge/events/event_signer.h"

#include <gtest/gtest.h>

#include <cctype>

#include "bridge/core/feed_keys.h"
#include "framework/worker_pool.h"

namespace bridge {
namespace {

// The fixed time makes two calls with the same arguments give equal events and so equal ids. The
// public key is taken as it is and need not belong to the signing key.
nostr::Event note(const std::string& pubkey, const std::string& content) {
  nostr::Event event;
  event.pubkey = pubkey;
  event.created_at = nostr::Timestamp::FromUnix(1'700'000'000);
  event.kind = 1;
  event.content = content;
  return event;
}

TEST(EventSigner, CachedSignaturesAreTheBytesOfFreshOnes) {
  const std::string keys[] = {privateKeyFromFeed("s", "https://a/feed"),
                              privateKeyFromFeed("s", "https://b/feed")};
  struct Case {
    const char* name;
    size_t capacity;
  };
  // Capacity 1 makes nearly every insert evict; 64 keeps everything.
  const Case cases[] = {{"uncached", 0}, {"tiny cache", 1}, {"cache", 64}};
  EventSigner reference(0, nostr::EventStrings::kClassic);
  for (const Case& c : cases) {
    EventSigner signer(c.capacity, nostr::EventStrings::kClassic);
    for (int round = 0; round < 3; ++round) {
      for (const std::string& key : keys) {
        auto pubkey = nostr::publicKeyOf(key);
        ASSERT_TRUE(pubkey);
        for (const char* content : {"one", "two", "three"}) {
          nostr::Event expected = note(*pubkey, content);
          ASSERT_TRUE(nostr::signEvent(expected, key, nostr::EventStrings::kClassic));
          nostr::Event got = note(*pubkey, content);
          signer.Sign(got, key);
          EXPECT_EQ(got.id, expected.id) << c.name;
          EXPECT_EQ(got.sig, expected.sig) << c.name << " round " << round;
          auto valid = nostr::verifySignature(got, nostr::EventStrings::kClassic);
          EXPECT_TRUE(valid && *valid) << c.name;
        }
      }
    }
  }
}

TEST(EventSigner, SameEventUnderAnotherKeyIsNotServedFromTheCache) {
  EventSigner signer(100, nostr::EventStrings::kClassic);
  const std::string a = privateKeyFromFeed("s", "https://a/feed");
  const std::string b = privateKeyFromFeed("s", "https://b/feed");
  // The same serialisation (same pubkey text) signed by two keys.
  nostr::Event first = note("00", "same");
  nostr::Event second = note("00", "same");
  signer.Sign(first, a);
  signer.Sign(second, b);
  EXPECT_EQ(first.id, second.id);
  EXPECT_NE(first.sig, second.sig);
}

TEST(EventSigner, FailedSigningLeavesTheEventUnsignedEveryTime) {
  for (size_t capacity : {size_t{0}, size_t{10}}) {
    EventSigner signer(capacity, nostr::EventStrings::kClassic);
    for (int round = 0; round < 2; ++round) {
      nostr::Event event = note("00", "x");
      const nostr::Event before = event;
      signer.Sign(event, "");  // the zero key
      EXPECT_EQ(event, before) << capacity;
    }
  }
}

TEST(EventSigner, UnusualKeysSignAsSignEventDoes) {
  const std::string key = privateKeyFromFeed("s", "https://a/feed");
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string cases[] = {upper, key + "00", key.substr(2), "zz" + key.substr(2)};
  EventSigner signer(100, nostr::EventStrings::kClassic);
  for (const std::string& candidate : cases) {
    for (int round = 0; round < 2; ++round) {
      nostr::Event expected = note("00", "x");
      (void)nostr::signEvent(expected, candidate, nostr::EventStrings::kClassic);
      nostr::Event got = note("00", "x");
      signer.Sign(got, candidate);
      EXPECT_EQ(got, expected) << candidate;
    }
  }
}

TEST(EventSigner, SignAllAcrossHelpersSignsEachEventAsSignEventDoes) {
  quobin::WorkerPool pool(4, 4, std::chrono::seconds(10));
  const std::string key = privateKeyFromFeed("s", "https://a/feed");
  const std::string pubkey = *nostr::publicKeyOf(key);
  for (size_t capacity : {size_t{0}, size_t{100}}) {
    EventSigner signer(capacity, nostr::EventStrings::kClassic, &pool, 4);
    for (const std::string& signingKey : {key, std::string()}) {  // the zero key fails
      std::vector<nostr::Event> events;
      for (int i = 0; i < 30; ++i) events.push_back(note(pubkey, "n" + std::to_string(i)));
      std::vector<nostr::Event> expected = events;
      for (nostr::Event& event : expected)
        (void)nostr::signEvent(event, signingKey, nostr::EventStrings::kClassic);
      signer.SignAll(events, signingKey);
      EXPECT_EQ(events, expected) << capacity;
    }
  }
}

TEST(SignatureCache, FindsWhatWasInsertedUnderTheSameIdAndKeyOnly) {
  // Well-formed entries have 64 hex digits each for id and key and 128 for the signature. The two
  // malformed inserts below must leave nothing that can be found.
  const std::string id(64, '1');
  const std::string key(64, '2');
  const std::string sig = std::string(64, 'a') + std::string(64, '3');
  SignatureCache cache(10);
  cache.Insert(id, key, sig);
  cache.Insert("not hex", key, sig);
  cache.Insert(std::string(64, '4'), key, "short");
  struct Case {
    std::string id;
    std::string key;
    std::optional<std::string> sig;
  };
  // The row with "00" appended shows that a longer key is not cut to 64 digits and taken for the
  // stored one.
  const Case cases[] = {
      {id, key, sig},
      {id, std::string(64, '5'), std::nullopt},
      {std::string(64, '6'), key, std::nullopt},
      {std::string(64, '4'), key, std::nullopt},
      {id, key + "00", std::nullopt},
      {"not hex", key, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cache.Find(c.id, c.key), c.sig) << c.id << " " << c.key;
}

TEST(SignatureCache, StaysWithinItsCapacityAndKeepsAnswersRight) {
  SignatureCache cache(64);  // two slots per shard
  // Builds a distinct 64-digit hex string for each number by writing its decimal digits over the
  // fill: 12 with 'c' gives "12" and 62 times "c".
  auto hex = [](int i, char fill) {
    std::string text(64, fill);
    std::string digits = std::to_string(i);
    text.replace(0, digits.size(), digits);
    return text;
  };
  const std::string key(64, 'b');
  for (int i = 0; i < 5000; ++i) cache.Insert(hex(i, 'c'), key, hex(i, 'd') + hex(i, 'e'));
  int found = 0;
  for (int i = 0; i < 5000; ++i) {
    // Most of the 5000 entries have been displaced, so a miss is fine, but a hit must return the
    // signature inserted for that very id.
    if (auto sig = cache.Find(hex(i, 'c'), key)) {
      ++found;
      EXPECT_EQ(*sig, hex(i, 'd') + hex(i, 'e'));
    }
  }
  // Guards against a cache that stays within its limit by keeping nothing.
  EXPECT_GT(found, 0);
  EXPECT_LE(found, 64);
}

}  // namespace
}  // namespace bridge
