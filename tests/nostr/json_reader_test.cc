/*
 * Checks the two steps of taking a message apart: parseArrayElements cuts an array into views of
 * its elements' raw text, and parseJsonString turns one raw string into UTF-8. Splitting leaves
 * quotes and escapes in place, so the expected elements keep theirs. Refused input gives a result
 * without a value, which differs from a valid empty array.
 */
#include "nostr/json_reader.h"

#include <gtest/gtest.h>

namespace nostr {
namespace {

using Views = std::vector<std::string_view>;

TEST(ParseArrayElements, SplitsRawElements) {
  struct Case {
    const char* name;
    std::string_view json;
    Views want;
  } cases[] = {
      {"message",
       R"(["REQ","sub",{"kinds":[1]},{}])",
       {R"("REQ")", R"("sub")", R"({"kinds":[1]})", "{}"}},
      {"white space trimmed", " [ 1 , \"a, b\" ,\n[2, 3] ] ", {"1", R"("a, b")", "[2, 3]"}},
      {"brackets inside strings", R"(["]", "\"]", "{"])", {R"("]")", R"("\"]")", R"("{")"}},
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"literals", "[true,false,null,-1.5e3]", {"true", "false", "null", "-1.5e3"}},
  };
  for (const auto& c : cases) {
    // Both [] and null give a present but empty list, unlike refused input.
    auto got = parseArrayElements(c.json);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseArrayElements, RefusesInvalidJsonAndOtherValues) {
  for (std::string_view bad :
       {"", "{}", "\"x\"", "1", "[", "[1,]", "[1 2]", "[01]", "[\"a\nb\"]", "[\"\\x\"]", "[1]]",
        "[1] x", "nul", "[\"\\u12\"]", "[1.]", "[-]", "[1e]", "{\"a\"}", "{1:2}"}) {
    EXPECT_FALSE(parseArrayElements(bad).has_value()) << bad;
  }
}

TEST(ParseArrayElements, DeepNestingIsSafe) {
  // A reader that recursed once per level would need 200,000 stack frames here. Only the outermost
  // array is split, so its single element is the text of the other 199,999 levels.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto got = parseArrayElements(deep);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 1u);
  EXPECT_FALSE(parseArrayElements(std::string(200000, '[')).has_value());
}

TEST(ParseJsonString, UnescapesLikeGeneralReaders) {
  struct Case {
    const char* name;
    std::string_view raw;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", R"("sub")", "sub"},
      {"escapes", R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {"unicode", R"("\u00e9\ud83d\ude00")", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"unpaired surrogate", R"("\ud800x")", "\xEF\xBF\xBDx"},
      {"surrogate then non-low", R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"invalid utf-8", "\"\xFF\"", "\xEF\xBF\xBD"},
      {"white space around", " \"x\" ", "x"},
      {"not a string", "1", std::nullopt},
      {"array", R"(["x"])", std::nullopt},
      {"unterminated", R"("x)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJsonString(c.raw), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nostr
