// Malformed and random input never crashes the readers, and what decodes encodes to valid JSON
// that reads back the same.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nostr/event.h"
#include "nostr/filter.h"
#include "nostr/json_reader.h"

namespace nostr {
namespace {

// Each seed is used as it stands and as a starting point for mutate. Together they cover an event,
// a filter with an unknown member, a request message, and an event with unpaired surrogates and an
// extra member.
constexpr const char* kSeeds[] = {
    R"({"id":"ab","pubkey":"cd","created_at":1700000000,"kind":1,"tags":[["e","x"],["p"]],"content":"hi\n\u00e9\ud83d\ude00","sig":"00"})",
    R"({"kinds":[1,2],"authors":["ab"],"#e":["x"],"since":1,"until":2,"limit":3,"x":{"y":[null,true,1.5e300]}})",
    R"(["REQ","sub",{"ids":["a"]},{"kinds":[0]}])",
    R"({"content":"\ud800\u0041\udc00\u0000\"\\\/\b\f\r\t","extra":[-0.0,1e-7,"\ud800"]})",
};

// Pieces that make near-JSON text likely to reach deep into the reader.
constexpr const char* kTokens[] = {"{",
                                   "}",
                                   "[",
                                   "]",
                                   ",",
                                   ":",
                                   "\"",
                                   "\\",
                                   "\\u",
                                   "d800",
                                   "dc00",
                                   "0",
                                   "1",
                                   "-",
                                   ".",
                                   "e",
                                   "E",
                                   "+",
                                   "null",
                                   "true",
                                   "false",
                                   "\"id\"",
                                   "\"kind\"",
                                   "\"tags\"",
                                   "\"#e\"",
                                   "\"content\"",
                                   " ",
                                   "\n",
                                   "\xFF",
                                   "\xC3",
                                   "\xED\xA0\x80",
                                   "\x01",
                                   "\"created_at\"",
                                   "\"limit\"",
                                   "1e400",
                                   "9223372036854775808",
                                   "12345678901234567890"};

// Applies one to four random edits to its own copy of the text. The later edits work on the result
// of the earlier ones.
std::string mutate(std::string text, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  // An earlier edit can remove everything, and the modulo below would then divide by zero.
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const std::size_t pos = rng() % text.size();
    switch (rng() % 4) {
      case 0:
        text[pos] = static_cast<char>(rng() % 256);
        break;
      case 1:
        // erase clamps the count to the end of the text, so a position near the end needs no
        // check.
        text.erase(pos, 1 + rng() % 3);
        break;
      case 2:
        text.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      default:
        text = text.substr(0, pos);
        break;
    }
  }
  return text;
}

// Joins up to 39 tokens with nothing between them, so neighbours can merge into longer numbers or
// escapes. Among them, 1e400 is beyond the range of a double and 9223372036854775808 is 2^63, one
// more than int64_t holds.
std::string tokenSoup(std::mt19937& rng) {
  std::string text;
  const int count = static_cast<int>(rng() % 40);
  for (int i = 0; i < count; ++i) text += kTokens[rng() % std::size(kTokens)];
  return text;
}

std::string randomBytes(std::mt19937& rng) {
  // Gives 0 to 63 bytes, so the empty input occurs as well as zero bytes inside a text.
  std::string text(rng() % 64, '\0');
  for (char& c : text) c = static_cast<char>(rng() % 256);
  return text;
}

std::vector<std::string> inputs() {
  // The fixed seed makes a failure repeatable. The standard fixes the output of mt19937 but not
  // that of its distributions, so drawing with a plain modulo keeps the inputs the same across
  // standard libraries.
  std::mt19937 rng(20240601);
  std::vector<std::string> all;
  for (const char* seed : kSeeds) all.emplace_back(seed);
  // Three texts per round and the four seeds make 18,004 inputs.
  for (int i = 0; i < 6000; ++i) {
    all.push_back(mutate(kSeeds[rng() % std::size(kSeeds)], rng));
    all.push_back(tokenSoup(rng));
    all.push_back(randomBytes(rng));
  }
  return all;
}

TEST(Robustness, DecodedEventsReEncodeToStableValidJson) {
  int decoded = 0;
  for (const std::string& input : inputs()) {
    auto event = decodeEvent(input);
    if (!event) {
      EXPECT_FALSE(event.error().message().empty());
      continue;
    }
    ++decoded;
    const std::string encoded = encodeEvent(*event, nostr::EventStrings::kClassic);
    auto once = decodeEvent(encoded);
    ASSERT_TRUE(once.has_value()) << "input: " << input << "\nencoded: " << encoded;
    auto twice = decodeEvent(encodeEvent(*once, nostr::EventStrings::kClassic));
    ASSERT_TRUE(twice.has_value()) << encoded;
    EXPECT_EQ(*twice, *once) << encoded;
    EXPECT_TRUE(
        parseArrayElements("[" + serializeEvent(*event, nostr::EventStrings::kClassic) + "]")
            .has_value())
        << input;
  }
  // The seeds themselves must decode, so the property above was exercised.
  EXPECT_GT(decoded, 0);
}

// No particular result is expected; the test passes if each call returns. Texts that happen to
// decode go on to the functions that use the result, so these also see unusual filters and
// elements.
TEST(Robustness, OtherReadersSurviveAnyInput) {
  for (const std::string& input : inputs()) {
    auto filter = decodeFilter(input);
    if (filter) {
      // A default event is enough, since only the filter varies with the input.
      Event event;
      (void)filterMatches(*filter, &event);
      (void)filtersEqual(*filter, *filter);
    }
    auto elements = parseArrayElements(input);
    if (elements) {
      for (std::string_view element : *elements) (void)parseJsonString(element);
    }
    (void)parseJsonString(input);
  }
}

}  // namespace
}  // namespace nostr
