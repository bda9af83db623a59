#include "bridge/core/entity.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(EncodeEntity, MembersInOrderWithHtmlSafeEscapes) {
  struct Case {
    Entity entity;
    const char* json;
  };
  const Case cases[] = {
      {{"", "https://example.com/feed"}, R"({"PrivateKey":"","URL":"https://example.com/feed"})"},
      {{"", "https://x/?a=1&b=<2>"},
       R"({"PrivateKey":"","URL":"https://x/?a=1\u0026b=\u003c2\u003e"})"},
      {{"ab", "q\"uo\\te\n"}, R"({"PrivateKey":"ab","URL":"q\"uo\\te\n"})"},
      {{"", "caf\xc3\xa9"}, "{\"PrivateKey\":\"\",\"URL\":\"caf\xc3\xa9\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeEntity(c.entity), c.json);
    auto back = decodeEntity(encodeEntity(c.entity));
    ASSERT_TRUE(back) << c.json;
    EXPECT_EQ(*back, c.entity);
  }
}

TEST(DecodeEntity, ReadsEveryEscapeIgnoresOtherMembersDefaultsMissingOnes) {
  struct Case {
    const char* json;
    Entity entity;
  };
  const Case cases[] = {
      {R"({"URL":"a\u0026b\/c\"d\\e\b\f\n\r\t"})", {"", "a&b/c\"d\\e\b\f\n\r\t"}},
      {R"({"URL":"\u00e9\ud83d\ude00"})", {"", "\xc3\xa9\xf0\x9f\x98\x80"}},
      {R"({"Extra":[1,{"x":null}],"URL":"u","PrivateKey":"k","More":true})", {"k", "u"}},
      {R"({})", {"", ""}},
      {R"( {"PrivateKey":"k"} )", {"k", ""}},
      {R"({"URL":"first","URL":"second"})", {"", "second"}},
  };
  for (const Case& c : cases) {
    auto entity = decodeEntity(c.json);
    ASSERT_TRUE(entity) << c.json << ": " << entity.error().message();
    EXPECT_EQ(*entity, c.entity) << c.json;
  }
}

TEST(DecodeEntity, RefusesWhatIsNotAnObjectOfStrings) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "\"https://x\"",
      "null",
      "42",
      "{\"URL\":1}",
      "{\"URL\":null}",
      "{\"PrivateKey\":{}}",
      "{\"URL\":[\"a\"]}",
      "{\"URL\":\"a\"",
      "{\"URL\":\"a\"} trailing",
  };
  for (const char* json : cases) {
    auto entity = decodeEntity(json);
    EXPECT_FALSE(entity) << json;
    // EXPECT_FALSE does not stop the test, and error() may be read only when decoding failed.
    if (!entity) {
      EXPECT_FALSE(entity.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace bridge
