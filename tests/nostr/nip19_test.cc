/*
 * Tests the Bech32 text form and the Nostr identifiers built on it. A key or event id goes from
 * hex to bytes to a prefixed text with a checksum and back, while a profile wraps its key and
 * relays in typed, length-prefixed records first. Fixed examples pin the exact output, and
 * hand-built payloads passed through bech32Encode have a correct checksum, so a refusal must come
 * from the identifier layer. Errors are also checked for not repeating private key text.
 */
#include <gtest/gtest.h>

#include <string>

#include "nostr/bech32.h"
#include "nostr/nip19.h"

namespace nostr {
namespace {

// The last 1 is the separator, so the first one is the whole prefix. The 82 q characters are zero
// values, and six checksum characters bring the length to 90.
const std::string kLongZeroes = "11" + std::string(82, 'q') + "c8247j";

// The valid and invalid texts of BIP-173.
TEST(Bech32, ReadsTheBip173Vectors) {
  for (const std::string& text :
       {std::string("A12UEL5L"), std::string("a12uel5l"),
        std::string("an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedchara"
                    "ctersbio1tt5tgs"),
        std::string("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"), kLongZeroes,
        std::string("split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w"),
        std::string("?1ezyfcl")}) {
    auto decoded = bech32Decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().message();
    // Bech32 may be written entirely in upper case, but the encoder writes lower case: A12UEL5L
    // comes back as a12uel5l.
    std::string lower = text;
    // Passing a negative char to tolower is undefined, hence the cast to unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(bech32Encode(decoded->hrp, decoded->bytes), lower);
  }
  // The split literals matter: a hex escape takes every hex digit that follows, so \x20 directly
  // before the 1 would be read as one larger escape.
  for (const std::string& text :
       {std::string("\x20" "1nwldj5"), std::string("\x7f" "1axkwrx"), std::string("pzry9x0s0muk"),
        std::string("1pzry9x0s0muk"), std::string("x1b4n0q5v"), std::string("li1dgmt3"),
        std::string("de1lg7wt\xff"), std::string("A1G7SGD8"), std::string("10a06t8"),
        std::string("1qzzfhee"), std::string("a12UEL5L"), std::string(5001, 'q')}) {
    EXPECT_FALSE(bech32Decode(text)) << text;
  }
}

struct KeyVector {
  const char* hex;
  const char* text;
};

TEST(Nip19, KeysAndIdsMatchTheProtocolExamples) {
  for (const KeyVector& v : {
           KeyVector{"3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d",
                     "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6"},
           KeyVector{"7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e",
                     "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg"},
       }) {
    EXPECT_EQ(npubEncode(v.hex).value(), v.text);
    EXPECT_EQ(npubDecode(v.text).value(), v.hex);
  }
  EXPECT_EQ(nsecDecode("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5").value(),
            "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa");
  const std::string id = "b9f5441e45ca39179320e0031cfb18e34078673dcc3d3e3a3b3a981760aa5696";
  EXPECT_EQ(noteEncode(id).value(),
            "note1h865g8j9egu30yequqp3e7ccudq8seeaes7nuw3m82vpwc9226tqtudlvp");
  EXPECT_EQ(noteDecode(noteEncode(id).value()).value(), id);
  // Upper case hex in, lower case out.
  EXPECT_EQ(npubDecode(npubEncode("3BF0C63FCB93463407AF97A5E5EE64FA883D107EF9E558472C4EB9AAAEFA459D")
                           .value())
                .value(),
            "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d");
}

TEST(Nip19, ProfilePointers) {
  const ProfilePointer profile{"3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d",
                               {"wss://r.x.com", "wss://djbas.sadkb.com"}};
  const std::string example =
      "nprofile1qqsrhuxx8l9ex335q7he0f09aej04zpazpl0ne2cgukyawd24mayt8gpp4mhxue69uhhytnc9e3k7mgpz4mhxu"
      "e69uhkg6nzv9ejuumpv34kytnrdaksjlyr9p";
  EXPECT_EQ(nprofileEncode(profile).value(), example);
  // Records in another order, as some clients write them, read the same.
  const std::string relaysFirst =
      "nprofile1qyxhwumn8ghj7u3w0qhxxmmdqy2hwumn8ghj7er2vfshxtnnv9jxkc3wvdhk6qpq80cvv07tjdrrgpa0j7j7tm"
      "nyl2yr6yr7l8j4s3evf6u64th6gkwscgnzhf";
  // Both texts must give the relays in the same sequence, since the vectors are compared element
  // by element; only the place of the key record among them differs.
  for (const std::string& text : {example, relaysFirst}) {
    auto decoded = nprofileDecode(text);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->pubkey, profile.pubkey);
    EXPECT_EQ(decoded->relays, profile.relays);
  }
  EXPECT_EQ(nprofileDecode(nprofileEncode({profile.pubkey, {}}).value()).value().relays.size(), 0u);
  // A record's length is a single byte, so a relay of 256 characters is one more than can be
  // written.
  EXPECT_FALSE(nprofileEncode({profile.pubkey, {std::string(256, 'r')}}));
}

TEST(Nip19, RefusesWrongPrefixesLengthsAndRecords) {
  const std::string npub = "npub180cvv07tjdrrgpa0j7j7tmnyl2yr6yr7l8j4s3evf6u64th6gkwsyjh6w6";
  EXPECT_FALSE(nsecDecode(npub));
  EXPECT_FALSE(noteDecode(npub));
  EXPECT_FALSE(nprofileDecode(npub));
  EXPECT_FALSE(npubDecode(bech32Encode("npub", std::string(31, 'x'))));  // short key
  EXPECT_FALSE(npubEncode("abc"));
  // The length of 64 is right here, so the refusal must come from the digits.
  EXPECT_FALSE(npubEncode(std::string(64, 'g')));
  // A profile without a key, with a truncated record, with two keys.
  EXPECT_FALSE(nprofileDecode(bech32Encode("nprofile", std::string("\x01\x03wss", 5))));
  // The record announces 0x20 = 32 bytes but only five follow. The explicit length 2 is needed
  // because the literal begins with a zero byte, where the constructor would otherwise stop.
  EXPECT_FALSE(nprofileDecode(bech32Encode("nprofile", std::string("\x00\x20", 2) + "short")));
  // A complete key record: type 0, length 32, then 32 bytes. It is valid by itself, so repeating
  // it tests only the duplicate.
  const std::string key = std::string("\x00\x20", 2) + std::string(32, 'k');
  EXPECT_FALSE(nprofileDecode(bech32Encode("nprofile", key + key)));
  // Unknown record types are skipped.
  EXPECT_TRUE(nprofileDecode(bech32Encode("nprofile", key + std::string("\x09\x01z", 3))));
}

TEST(Nip19, ErrorsNeverQuoteAPrivateKey) {
  const std::string nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe6";
  auto decoded = nsecDecode(nsec);  // last character changed: bad checksum
  ASSERT_FALSE(decoded);
  // The searched text is the first five characters after the nsec1 prefix, so even a shortened
  // quotation of the key would be found.
  EXPECT_EQ(decoded.error().message().find("vl029"), std::string::npos);
  // Here the checksum is right and only the prefix is wrong, which takes a different path to an
  // error than the changed character above.
  EXPECT_FALSE(npubDecode("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5")
                   .error()
                   .message()
                   .contains("vl029"));
}

}  // namespace
}  // namespace nostr
