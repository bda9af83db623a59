// The signing key's own check of each signature must answer as BIP-340 verification does, for
// good signatures and for every kind of damaged one, since it stands in for verification.
#include "nostr/signing_key.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nostr/text.h"

namespace nostr {
namespace {

// Keys whose public points have even y and odd y ("6" is the reference vector's odd one).
const std::string kKeys[] = {
    "0000000000000000000000000000000000000000000000000000000000000001",
    "0000000000000000000000000000000000000000000000000000000000000006",
    "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef",
};

Event note(const std::string& pubkey, const std::string& content) {
  Event event;
  event.pubkey = pubkey;
  event.created_at = Timestamp::FromUnix(1700000000);
  event.kind = kKindTextNote;
  event.content = content;
  return event;
}

// What verifySignature says of `sig` over the event's serialisation.
bool verifies(Event event, const SigningKey::Signature& sig) {
  event.sig = hexEncode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  return verifySignature(event, EventStrings::kClassic).value_or(false);
}

TEST(SigningKey, SignsAsSignEventDoesWhicheverWayTheHashComes) {
  for (const std::string& hex : kKeys) {
    auto key = SigningKey::FromHex(hex);
    ASSERT_TRUE(key) << hex;
    const std::string pubkey = *publicKeyOf(hex);
    EXPECT_EQ(
        hexEncode(std::string_view(reinterpret_cast<const char*>(key->PublicKey().data()), 32)),
        pubkey);
    for (const std::string content : {"", "a note", "line\nbreak \"quoted\""}) {
      Event expected = note(pubkey, content);
      ASSERT_TRUE(signEvent(expected, hex, EventStrings::kClassic)) << hex;
      Event byEvent = note(pubkey, content);
      ASSERT_TRUE(key->Sign(byEvent, EventStrings::kClassic));
      Event byHash = note(pubkey, content);
      ASSERT_TRUE(key->SignHashed(byHash, eventHash(byHash, EventStrings::kClassic)));
      EXPECT_EQ(byEvent, expected) << hex << " " << content;
      EXPECT_EQ(byHash, expected) << hex << " " << content;
      EXPECT_TRUE(verifySignature(expected, EventStrings::kClassic).value_or(false));
    }
  }
}

TEST(SigningKey, ChecksAsVerificationDoesOnDamagedSignatures) {
  std::mt19937 random(7);
  for (const std::string& hex : kKeys) {
    auto key = SigningKey::FromHex(hex);
    ASSERT_TRUE(key);
    auto other = SigningKey::FromHex(kKeys[0] == hex ? kKeys[1] : kKeys[0]);
    const Event event = note(*publicKeyOf(hex), "checked " + hex);
    const Sha256Digest hash = eventHash(event, EventStrings::kClassic);
    SigningKey::Signature good;
    ASSERT_TRUE(key->SignDigest(hash, good));
    SigningKey::Signature byOther;
    ASSERT_TRUE(other->SignDigest(hash, byOther));
    std::vector<std::pair<std::string, SigningKey::Signature>> cases = {{"good", good},
                                                                        {"another key's", byOther}};
    SigningKey::Signature rTooBig = good;
    std::fill(rTooBig.begin(), rTooBig.begin() + 32, 0xff);
    cases.emplace_back("r above the field prime", rTooBig);
    SigningKey::Signature sTooBig = good;
    std::fill(sTooBig.begin() + 32, sTooBig.end(), 0xff);
    cases.emplace_back("s above the group order", sTooBig);
    SigningKey::Signature zero{};
    cases.emplace_back("zero", zero);
    for (int i = 0; i < 64; ++i) {
      SigningKey::Signature flipped = good;
      const size_t bit = random() % 512;
      flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      cases.emplace_back("bit " + std::to_string(bit) + " flipped", flipped);
    }
    for (const auto& [name, sig] : cases) {
      EXPECT_EQ(key->Checks(sig, hash), verifies(event, sig)) << hex << ": " << name;
    }
    EXPECT_TRUE(key->Checks(good, hash));
    Sha256Digest otherHash = hash;
    otherHash[31] ^= 1;
    EXPECT_FALSE(key->Checks(good, otherHash)) << hex;
  }
}

TEST(SigningKey, TheThreadKeepsItsLastKey) {
  auto first = SigningKey::OfThread(kKeys[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(*SigningKey::OfThread(kKeys[0]), *first);
  auto second = SigningKey::OfThread(kKeys[1]);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->PublicKey(), SigningKey::FromHex(kKeys[0])->PublicKey());
  EXPECT_FALSE(SigningKey::OfThread("zz"));
  EXPECT_FALSE(SigningKey::OfThread(std::string(64, '0')));
  // A failure leaves no key behind that a later call could mistake for its own.
  auto again = SigningKey::OfThread(kKeys[1]);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->PublicKey(), SigningKey::FromHex(kKeys[1])->PublicKey());
}

}  // namespace
}  // namespace nostr
