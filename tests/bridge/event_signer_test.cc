#include "bridge/event_signer.h"

#include <gtest/gtest.h>

#include "bridge/feed_keys.h"

namespace bridge {
namespace {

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
  EventSigner reference(0);
  for (const Case& c : cases) {
    EventSigner signer(c.capacity);
    for (int round = 0; round < 3; ++round) {
      for (const std::string& key : keys) {
        auto pubkey = nostr::publicKeyOf(key);
        ASSERT_TRUE(pubkey);
        for (const char* content : {"one", "two", "three"}) {
          nostr::Event expected = note(*pubkey, content);
          ASSERT_TRUE(nostr::signEvent(expected, key));
          nostr::Event got = note(*pubkey, content);
          signer.Sign(got, key);
          EXPECT_EQ(got.id, expected.id) << c.name;
          EXPECT_EQ(got.sig, expected.sig) << c.name << " round " << round;
          auto valid = nostr::verifySignature(got);
          EXPECT_TRUE(valid && *valid) << c.name;
        }
      }
    }
  }
}

TEST(EventSigner, SameEventUnderAnotherKeyIsNotServedFromTheCache) {
  EventSigner signer(100);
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
    EventSigner signer(capacity);
    for (int round = 0; round < 2; ++round) {
      nostr::Event event = note("00", "x");
      const nostr::Event before = event;
      signer.Sign(event, "");  // the zero key
      EXPECT_EQ(event, before) << capacity;
    }
  }
}

}  // namespace
}  // namespace bridge
