#include "bridge/core/feed_keys.h"

#include <gtest/gtest.h>

#include "nostr/event.h"

namespace bridge {
namespace {

TEST(PrivateKeyFromFeed, IsHmacSha256OfTheUrlUnderTheSecret) {
  struct Case {
    const char* secret;
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"key", "The quick brown fox jumps over the lazy dog",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      // An empty secret is a valid, empty HMAC key.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(privateKeyFromFeed(c.secret, c.url), c.key) << c.secret << " / " << c.url;
  }
}

TEST(PrivateKeyFromFeed, SameUrlSameKeyAndEveryVariantItsOwn) {
  const std::string secret = "s3cret";
  const std::string base = "https://example.com/feed";
  const std::string key = privateKeyFromFeed(secret, base);
  EXPECT_EQ(privateKeyFromFeed(secret, base), key);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The URL is hashed byte for byte, with no normalising: "f%65ed" decodes to "feed" and still
  // gets its own key.
  const char* variants[] = {
      "https://example.com/Feed",    // case
      "HTTPS://example.com/feed",    // scheme case
      "https://example.com/feed/",   // trailing slash
      "https://example.com/f%65ed",  // an escape of the same character
      " https://example.com/feed",   // a blank
  };
  for (const char* variant : variants) {
    EXPECT_NE(privateKeyFromFeed(secret, variant), key) << variant;
    auto a = nostr::publicKeyOf(privateKeyFromFeed(secret, variant));
    auto b = nostr::publicKeyOf(key);
    // Both results are dereferenced next, so a key that yields no public key must end the test
    // here.
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << variant;
  }
  EXPECT_NE(privateKeyFromFeed("other", base), key);
  EXPECT_NE(privateKeyFromFeed("", base), key);
}

TEST(EntitySigningKey, OwnKeyWinsElseDerived) {
  const std::string own(64, 'a');
  EXPECT_EQ(entitySigningKey(Entity{own, "https://x/feed"}, "s"), own);
  EXPECT_EQ(entitySigningKey(Entity{"", "https://x/feed"}, "s"),
            privateKeyFromFeed("s", "https://x/feed"));
}

}  // namespace
}  // namespace bridge
