#include <gtest/gtest.h>

#include <string>

#include "nostr/event.h"

namespace nostr {
namespace {

// Leaves id, sig and tags at their defaults, so a test must sign the event or set sig itself
// before verifying. createdAt is in whole Unix seconds.
Event note(std::string pubkey, int64_t createdAt, int64_t kind, std::string content) {
  Event event;
  event.pubkey = std::move(pubkey);
  event.created_at = Timestamp::FromUnix(createdAt);
  event.kind = kind;
  event.content = std::move(content);
  return event;
}

// Expected values from tests/nostr/reference_signature.py, an independent implementation.
struct KnownSignature {
  const char* key;
  // Serves twice: as the expected result of publicKeyOf and as the pubkey text that goes into the
  // signed event.
  const char* pubkey;
  int64_t createdAt;
  int64_t kind;
  const char* content;
  const char* id;
  const char* sig;
};

// The third key's point has an odd y coordinate. An x-only public key stands for the point with
// even y, so signing has to negate such a key first; without that step this vector would not
// verify.
constexpr KnownSignature kKnown[] = {
    {"0000000000000000000000000000000000000000000000000000000000000001",
     "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", 1700000000, 1, "hello",
     "bde202ea7642ff9910600c7edc948a1f4220f0cbf5e4fb2b7efafa681bbb5285",
     "54e34260b8f90cbedf60353f4369ec6a1f25055c91f3ee91269fdcbb5be9b042"
     "f79a8595739eb27ab9a20c556a78d7da18ada01d197c589448a76d87895bc53d"},
    {"B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF",
     "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659", 1, 0, "line\nbreak",
     "745df368d617cbb8e667cbc43df9a924a5214b9cd78dabcbb9a577b9c45af276",
     "0c1841e65ef6535594006b254c9950a4ed61987db0a4901beec46179d148f2e5"
     "5dcb844a2dd2b1752b2da0229081114fec22ae6a64da7bbf43f7f4a5049c6dcf"},
    {"0000000000000000000000000000000000000000000000000000000000000006",
     "fff97bd5755eeea420453a14355235d382f6472f8568a18b2f057a1460297556", 1700000001, 1, "odd y",
     "a457950496406db3754c558bc018e8302e57628f463a6b25e0012fd3476690d0",
     "8ea37b56d951a7b16fcdc2eaaa60abb87a2cc1d78d2088cb7529bf0c1bded024"
     "5add379d54c3d0f1f12207b1352b62ac4e00315f74c51b3ba51c1c68d91aa7c4"},
};

TEST(SignEvent, MatchesTheReferenceSignatures) {
  for (const auto& k : kKnown) {
    EXPECT_EQ(publicKeyOf(k.key).value_or("error"), k.pubkey) << k.key;
    Event event = note(k.pubkey, k.createdAt, k.kind, k.content);
    ASSERT_TRUE(signEvent(event, k.key, nostr::EventStrings::kClassic).has_value()) << k.key;
    EXPECT_EQ(event.id, k.id) << k.key;
    EXPECT_EQ(event.sig, k.sig) << k.key;
    EXPECT_EQ(verifySignature(event, nostr::EventStrings::kClassic).value_or(false), true) << k.key;
  }
}

TEST(SignEvent, KeyTextVariantsGiveTheSameSignature) {
  const KnownSignature& k = kKnown[0];
  struct Case {
    const char* name;
    std::string key;
  } cases[] = {
      {"uppercase", "0000000000000000000000000000000000000000000000000000000000000001"},
      {"longer than 64 digits: first 32 bytes", std::string(k.key) + "ffee"},
      {"shorter: padded with leading zeros", "01"},
      {"n + 1 reduces to 1", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142"},
  };
  for (const auto& c : cases) {
    Event event = note(k.pubkey, k.createdAt, k.kind, k.content);
    ASSERT_TRUE(signEvent(event, c.key, nostr::EventStrings::kClassic).has_value()) << c.name;
    EXPECT_EQ(event.sig, k.sig) << c.name;
    EXPECT_EQ(publicKeyOf(c.key).value_or("error"), k.pubkey) << c.name;
  }
}

TEST(SignEvent, IsDeterministicAndIgnoresIdSigAndExtras) {
  const char* key = "3f0b7c1c5e8a1f1f7c9d3b2a6e4d5c8b9a0f1e2d3c4b5a69788796a5b4c3d2e1";
  Event first = note(*publicKeyOf(key), 1700000000, 1, "same \"text\"\n\x01");
  first.tags = {{"e", "abc"}, {"t", "x", "y"}, {}};
  Event second = first;
  second.id = "stale";
  second.sig = "stale";
  second.extraMembers["x"] = JsonValue{1.0};
  ASSERT_TRUE(signEvent(first, key, nostr::EventStrings::kClassic).has_value());
  ASSERT_TRUE(signEvent(second, key, nostr::EventStrings::kClassic).has_value());
  EXPECT_EQ(first.id, eventId(first, nostr::EventStrings::kClassic));
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(first.sig, second.sig);
  EXPECT_EQ(first.sig.size(), 128u);

  Event other = first;
  other.content += ".";
  ASSERT_TRUE(signEvent(other, key, nostr::EventStrings::kClassic).has_value());
  EXPECT_NE(other.sig, first.sig);
}

TEST(SignEvent, FailuresLeaveTheEventUnchanged) {
  const std::string secretLooking =
      "deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeeZ";
  struct Case {
    const char* name;
    std::string key;
    std::string wantPrefix;
  } cases[] = {
      {"empty key", "", "private key is zero"},
      {"all zeros", std::string(64, '0'), "private key is zero"},
      {"exactly n", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "private key is zero"},
      {"odd length", "abc", "invalid private key: "},
      {"bad digit", secretLooking, "invalid private key: "},
  };
  for (const auto& c : cases) {
    Event event = note("pk", 1, 1, "x");
    event.id = "old id";
    event.sig = "old sig";
    const Event before = event;
    auto status = signEvent(event, c.key, nostr::EventStrings::kClassic);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_TRUE(status.error().message().starts_with(c.wantPrefix))
        << c.name << ": " << status.error().message();
    if (c.wantPrefix == "private key is zero") {
      EXPECT_EQ(status.error().message(), c.wantPrefix);
    }
    EXPECT_EQ(status.error().message().find("deadbeef"), std::string::npos) << c.name;
    EXPECT_EQ(event, before) << c.name;
  }
}

TEST(VerifySignature, ChecksTheSerialisationNotTheId) {
  const KnownSignature& k = kKnown[2];
  Event event = note(k.pubkey, k.createdAt, k.kind, k.content);
  event.sig = k.sig;
  event.id = "wrong id";
  EXPECT_EQ(verifySignature(event, nostr::EventStrings::kClassic).value_or(false), true);

  Event changed = event;
  changed.content = "odd Y";
  EXPECT_EQ(verifySignature(changed, nostr::EventStrings::kClassic).value_or(true), false);

  Event upper = event;
  upper.sig =
      "8EA37B56D951A7B16FCDC2EAAA60ABB87A2CC1D78D2088CB7529BF0C1BDED024"
      "5ADD379D54C3D0F1F12207B1352B62AC4E00315F74C51B3BA51C1C68D91AA7C4";
  EXPECT_EQ(verifySignature(upper, nostr::EventStrings::kClassic).value_or(false), true);

  // The uppercase key reads, but the serialisation then holds the uppercase text.
  Event upperKey = event;
  upperKey.pubkey = "FFF97BD5755EEEA420453A14355235D382F6472F8568A18B2F057A1460297556";
  auto result = verifySignature(upperKey, nostr::EventStrings::kClassic);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
}

TEST(VerifySignature, ReportsUnreadableKeysAndSignatures) {
  const KnownSignature& k = kKnown[0];
  const std::string goodSig = k.sig;
  struct Case {
    const char* name;
    std::string pubkey;
    std::string sig;
    std::string wantPrefix;
  } cases[] = {
      {"pubkey not hex", "zz", goodSig, "event pubkey 'zz' is invalid hex: "},
      {"pubkey odd length", "abc", goodSig, "event pubkey 'abc' is invalid hex: "},
      {"pubkey short", "abcd", goodSig, "event has invalid pubkey 'abcd': "},
      {"pubkey empty", "", goodSig, "event has invalid pubkey '': "},
      {"pubkey not on curve", "0000000000000000000000000000000000000000000000000000000000000005",
       goodSig,
       "event has invalid pubkey "
       "'0000000000000000000000000000000000000000000000000000000000000005': "},
      {"pubkey at p", "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f", goodSig,
       "event has invalid pubkey "},
      {"sig not hex", k.pubkey, "xy", "signature 'xy' is invalid hex: "},
      {"sig short", k.pubkey, "abcd", "failed to parse signature: "},
      {"sig empty", k.pubkey, "", "failed to parse signature: "},
      {"r at p", k.pubkey,
       "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f" + goodSig.substr(64),
       "failed to parse signature: "},
      {"s at n", k.pubkey,
       goodSig.substr(0, 64) + "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "failed to parse signature: "},
  };
  for (const auto& c : cases) {
    Event event = note(c.pubkey, k.createdAt, k.kind, k.content);
    event.sig = c.sig;
    auto result = verifySignature(event, nostr::EventStrings::kClassic);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().message().starts_with(c.wantPrefix))
        << c.name << ": " << result.error().message();
  }
}

TEST(VerifySignature, WellFormedButWrongSignatureIsInvalidNotAnError) {
  const KnownSignature& k = kKnown[0];
  Event event = note(k.pubkey, k.createdAt, k.kind, k.content);
  event.sig = std::string(k.sig);
  event.sig[127] = event.sig[127] == '0' ? '1' : '0';
  auto result = verifySignature(event, nostr::EventStrings::kClassic);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  event.sig = std::string(128, '0');
  result = verifySignature(event, nostr::EventStrings::kClassic);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
}

// The derived key comes out in lower case whatever the case of the private key text, and unusable
// key text gives an error instead of a key.
TEST(PublicKeyOf, ReturnsLowercaseXOnlyKey) {
  auto lower = publicKeyOf("b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef");
  auto upper = publicKeyOf("B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(*lower, "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659");
  EXPECT_EQ(upper.value_or(""), *lower);
  EXPECT_FALSE(publicKeyOf("xyz").has_value());
  EXPECT_FALSE(publicKeyOf("").has_value());
}

}  // namespace
}  // namespace nostr
