#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "nostr/event.h"

namespace nostr {
namespace {

// Success gives a marker instead of a crash on error(), so a case that should have been refused
// shows up as "(decoded)" next to the wanted message.
std::string decodeError(std::string_view json) {
  auto event = decodeEvent(json);
  if (event) return "(decoded)";
  return event.error().message();
}

TEST(DecodeEvent, ReadsAllMembers) {
  // Inside the raw string \n is two characters, a JSON escape for the decoder to turn into a
  // newline, while the line break before "tags" is whitespace between members. The empty inner tag
  // must survive as an empty list.
  auto event = decodeEvent(R"({"id":"abc","pubkey":"def","created_at":1700000000,"kind":1,
      "tags":[["e","x","wss://r"],[]],"content":"hi\nthere","sig":"00"})");
  ASSERT_TRUE(event.has_value()) << event.error().message();
  EXPECT_EQ(event->id, "abc");
  EXPECT_EQ(event->pubkey, "def");
  EXPECT_EQ(event->created_at, Timestamp::FromUnix(1700000000));
  EXPECT_EQ(event->kind, 1);
  EXPECT_EQ(event->tags, (Tags{{"e", "x", "wss://r"}, {}}));
  EXPECT_EQ(event->content, "hi\nthere");
  EXPECT_EQ(event->sig, "00");
  EXPECT_TRUE(event->extraMembers.empty());
}

TEST(DecodeEvent, MissingMembersStayEmpty) {
  auto event = decodeEvent(" {} ");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, Event{});
  EXPECT_TRUE(event->created_at.IsUnset());
  EXPECT_EQ(serializeEvent(*event, nostr::EventStrings::kClassic),
            R"([0,"",-62135596800,0,[],""])");
  EXPECT_EQ(
      encodeEvent(*event, nostr::EventStrings::kClassic),
      R"({"id":"","pubkey":"","created_at":-62135596800,"kind":0,"tags":[],"content":"","sig":""})");
}

TEST(DecodeEvent, ReportsTheLastBadMember) {
  struct Case {
    const char* name;
    std::string_view json;
    // Compared whole. For integers it holds the literal and the part left unread: 1.5 stops at
    // ".5" and 1e3 at "e3", so even 1.0 is refused. The digit count matters: 18 digits before the
    // fraction report the tail, 19 digits make the whole literal a syntax error.
    std::string want;
  } cases[] = {
      {"kind as string", R"({"kind":"1"})",
       "invalid 'kind' field: value doesn't contain number; it contains string"},
      {"kind fraction", R"({"kind":1.5})",
       R"(invalid 'kind' field: unparsed tail left after parsing int64 form "1.5": ".5")"},
      {"kind 1.0", R"({"kind":1.0})",
       R"(invalid 'kind' field: unparsed tail left after parsing int64 form "1.0": ".0")"},
      {"kind exponent", R"({"kind":1e3})",
       R"(invalid 'kind' field: unparsed tail left after parsing int64 form "1e3": "e3")"},
      {"kind negative exponent", R"({"kind":-2E-1})",
       R"(invalid 'kind' field: unparsed tail left after parsing int64 form "-2E-1": "E-1")"},
      {"18 digits then fraction", R"({"kind":123456789012345678.5})",
       R"(invalid 'kind' field: unparsed tail left after parsing int64 form "123456789012345678.5": ".5")"},
      {"19 digits then fraction is a syntax error", R"({"kind":1234567890123456789.5})",
       R"(invalid 'kind' field: parsing "1234567890123456789.5": invalid syntax)"},
      {"above int64", R"({"kind":9223372036854775808})",
       R"(invalid 'kind' field: parsing "9223372036854775808": value out of range)"},
      {"below int64", R"({"created_at":-9223372036854775809})",
       R"(invalid 'created_at' field: parsing "-9223372036854775809": value out of range)"},
      {"created_at null", R"({"created_at":null})",
       "invalid 'created_at' field: value doesn't contain number; it contains null"},
      {"content number", R"({"content":5})",
       "invalid 'content' field: value doesn't contain string; it contains number"},
      {"id object", R"({"id":{}})",
       "invalid 'id' field: value doesn't contain string; it contains object"},
      {"sig true", R"({"sig":true})",
       "invalid 'sig' field: value doesn't contain string; it contains true"},
      {"pubkey false", R"({"pubkey":false})",
       "invalid 'pubkey' field: value doesn't contain string; it contains false"},
      {"pubkey array", R"({"pubkey":["a"]})",
       "invalid 'pubkey' field: value doesn't contain string; it contains array"},
      {"tags null", R"({"tags":null})",
       "invalid 'tags' field: value doesn't contain array; it contains null"},
      {"tag not an array", R"({"tags":["e"]})",
       "invalid 'tags' field: value doesn't contain array; it contains string"},
      {"tag element number", R"({"tags":[["e",1]]})",
       "invalid 'tags' field: value doesn't contain string; it contains number"},
      {"two bad members: later wins", R"({"kind":"x","content":1})",
       "invalid 'content' field: value doesn't contain string; it contains number"},
      {"bad then good same member still fails", R"({"kind":"x","kind":1})",
       "invalid 'kind' field: value doesn't contain number; it contains string"},
      {"escaped member name", R"({"\u006bind":"1"})",
       "invalid 'kind' field: value doesn't contain number; it contains string"},
      {"names are case-sensitive", R"({"Kind":"1","kind":true})",
       "invalid 'kind' field: value doesn't contain number; it contains true"},
      {"extra number beyond double", R"({"x":1e400})",
       "invalid 'x' field: number 1e400 is beyond the double-precision range"},
      {"array", R"([1,2])", "event is not an object"},
      {"string", R"("x")", "event is not an object"},
      {"null", "null", "event is not an object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeError(c.json), c.want) << c.name;
  }
}

TEST(DecodeEvent, RefusesInvalidJson) {
  // Each text breaks the grammar in its own way, among them a trailing comma, a second value after
  // the first, a leading zero, an unknown escape and a raw control byte within a string.
  for (std::string_view bad : {"", "{", R"({"a":})", R"({"a":1,})", "{} {}", "{'a':1}",
                               R"({"a":01})", R"({"a":"\q"})", "{\"a\":\"\x01\"}", "nan"}) {
    const std::string message = decodeError(bad);
    // Only the prefix is fixed. It separates broken JSON from valid JSON of the wrong kind, which
    // reports "event is not an object".
    EXPECT_TRUE(message.starts_with("failed to parse event: ")) << bad << " -> " << message;
  }
}

// The object itself counts as a level: nested(3) is {"x":[[1]]}, an object, two arrays and a
// scalar, so four levels. Pass at least 1, because levels - 1 becomes an unsigned repeat count.
std::string nested(int levels) {
  // `levels` arrays around a scalar: levels + 1 levels in all.
  return R"({"x":)" + std::string(levels - 1, '[') + "1" + std::string(levels - 1, ']') + "}";
}

TEST(DecodeEvent, NestingLimitIs300Levels) {
  // The object is level 1, so the member value may hold 298 arrays and a scalar.
  EXPECT_TRUE(decodeEvent(nested(299)).has_value());
  // One array more than the accepted case: the object, 299 arrays and the scalar make 301 levels.
  EXPECT_TRUE(decodeError(nested(300)).starts_with("failed to parse event: "));
  // With no scalar inside, 300 arrays are exactly 300 levels. The text passes the parser and is
  // refused only for not being an object, which the different prefix proves.
  EXPECT_TRUE(decodeEvent(std::string(300, '[') + std::string(300, ']'))
                  .error()
                  .message()
                  .starts_with("event is not"));
  EXPECT_TRUE(decodeError(std::string(301, '[') + std::string(301, ']'))
                  .starts_with("failed to parse event: "));
  // Very deep input is refused without exhausting the stack.
  EXPECT_TRUE(decodeError(std::string(1000000, '[')).starts_with("failed to parse event: "));
}

// Values must come through exactly, which a detour through double would spoil: near
// 123456789012345678 doubles lie 16 apart and that number is not a multiple of 16. The 17, 18 and
// 19 digit cases surround the length at which the error messages above change.
TEST(DecodeEvent, ReadsIntegersOverTheWholeRange) {
  struct Case {
    std::string_view number;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"-1", -1},
      {"123456789012345678", 123456789012345678},
      {"-12345678901234567", -12345678901234567},
      {"-123456789012345678", -123456789012345678},
      {"1234567890123456789", 1234567890123456789},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto event = decodeEvent(R"({"kind":)" + std::string(c.number) + "}");
    ASSERT_TRUE(event.has_value()) << c.number << ": " << event.error().message();
    EXPECT_EQ(event->kind, c.want) << c.number;
  }
  // This has 19 digits, as many as INT64_MAX, and still fits an unsigned 64-bit integer. Neither a
  // digit count nor wrap-around reveals the overflow, only a comparison with the int64 range.
  EXPECT_EQ(decodeError(R"({"kind":9999999999999999999})"),
            R"(invalid 'kind' field: parsing "9999999999999999999": value out of range)");
}

// The later value replaces the earlier one for known and extra members alike, even when its type
// differs: "x" goes from a number to an array. Numbers in extra members are held as doubles, hence
// 2.0.
TEST(DecodeEvent, DuplicateMembersApplyInOrder) {
  auto event = decodeEvent(R"({"content":"a","kind":1,"content":"b","x":1,"x":[2]})");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->content, "b");
  EXPECT_EQ(event->extraMembers.size(), 1u);
  EXPECT_EQ(event->extraMembers.at("x"), (JsonValue{JsonArray{JsonValue{2.0}}}));
}

TEST(DecodeEvent, UnescapesContentByTheEventRule) {
  struct Case {
    const char* name;
    std::string_view raw;
    // A std::string rather than a C string, because the zero byte case needs its explicit length
    // of 3 to keep what follows the zero.
    std::string want;
  } cases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"bmp escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {"zero escape gives zero byte", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"high then non-low escape: one U+FFFD for both", R"("\ud83d\u0041z")", "\xEF\xBF\xBDz"},
      {"low then high: one U+FFFD", R"("\ude00\ud83d")", "\xEF\xBF\xBD"},
      {"lone high stays as written", R"("x\uD83Dy")", "x\\uD83Dy"},
      {"lone low at end stays", R"("x\ude00")", "x\\ude00"},
      {"high followed by other escape stays", R"("\ud83d\n")", "\\ud83d\n"},
      {"raw bytes kept", "\"\xFF\xC3\"", "\xFF\xC3"},
  };
  for (const auto& c : cases) {
    auto event = decodeEvent(R"({"content":)" + std::string(c.raw) + "}");
    ASSERT_TRUE(event.has_value()) << c.name;
    EXPECT_EQ(event->content, c.want) << c.name;
  }
}

TEST(DecodeEvent, ExtraMembersAreGenericValues) {
  auto event =
      decodeEvent(R"({"sig":"s","n":1.0,"o":{"b":1,"a":[true,null,"x"]},"s":"\ud800\u0041\uDE00",)"
                  "\"bad\":\"\xFF\"}");
  ASSERT_TRUE(event.has_value()) << event.error().message();
  EXPECT_EQ(event->extraMembers.at("s"), JsonValue{std::string("\xEF\xBF\xBD"
                                                               "A\xEF\xBF\xBD")});
  EXPECT_EQ(event->extraMembers.at("bad"), JsonValue{std::string("\xEF\xBF\xBD")});
  EXPECT_EQ(encodeEvent(*event, nostr::EventStrings::kClassic),
            R"({"id":"","pubkey":"","created_at":-62135596800,"kind":0,"tags":[],"content":"",)"
            R"("sig":"s","bad":"�","n":1,"o":{"a":[true,null,"x"],"b":1},"s":"�A�"})");
}

TEST(EncodeEvent, WritesMembersInOrder) {
  Event event;
  event.id = "i";
  event.pubkey = "p";
  event.created_at = Timestamp::FromUnix(5);
  event.kind = -3;
  event.tags = {{"e", "v\n"}, {}};
  event.content = "<b>\"</b>";
  event.extraMembers["a\n"] = JsonValue{std::string("<&>")};
  EXPECT_EQ(encodeEvent(event, nostr::EventStrings::kClassic),
            R"({"id":"i","pubkey":"p","created_at":5,"kind":-3,"tags":[["e","v\n"],[]],)"
            R"("content":"<b>\"</b>","sig":"","a\n":"\u003c\u0026\u003e"})");
  std::string out = "x";
  appendEncodedEvent(out, event, nostr::EventStrings::kClassic);
  EXPECT_EQ(out, "x" + encodeEvent(event, nostr::EventStrings::kClassic));
}

TEST(SerializeEvent, WritesTheCanonicalArray) {
  struct Case {
    const char* name;
    Timestamp created_at;
    std::string content;
    Tags tags;
    std::string want;
  } cases[] = {
      {"no tags", Timestamp::FromUnix(1), "x", {}, R"([0,"pk",1,1,[],"x"])"},
      {"0.9 s after a second",
       Timestamp::FromUnix(100, 900'000'000),
       "",
       {},
       R"([0,"pk",100,1,[],""])"},
      {"half a second before the epoch",
       Timestamp::FromUnix(-1, 500'000'000),
       "",
       {},
       R"([0,"pk",-1,1,[],""])"},
      {"unset", Timestamp{}, "", {}, R"([0,"pk",-62135596800,1,[],""])"},
      {"tags and escaped content",
       Timestamp::FromUnix(0),
       "a\xC2\xA0\n",
       {{"t", "\""}, {}},
       R"([0,"pk",0,1,[["t","\""],[]],"a\u00a0\n"])"},
      {"printable unicode verbatim",
       Timestamp::FromUnix(0),
       "\xC3\xA9\xF0\x9F\x98\x80",
       {},
       "[0,\"pk\",0,1,[],\"\xC3\xA9\xF0\x9F\x98\x80\"]"},
  };
  for (const auto& c : cases) {
    Event event;
    event.pubkey = "pk";
    event.kind = 1;
    event.created_at = c.created_at;
    event.content = c.content;
    event.tags = c.tags;
    event.id = "ignored";
    event.sig = "ignored";
    event.extraMembers["x"] = JsonValue{1.0};
    EXPECT_EQ(serializeEvent(event, nostr::EventStrings::kClassic), c.want) << c.name;
  }
}

TEST(EventId, IsSha256OfTheSerialisation) {
  Event event;
  event.pubkey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  event.created_at = Timestamp::FromUnix(1700000000);
  event.kind = 1;
  event.content = "hello";
  // printf %s '[0,"79be...1798",1700000000,1,[],"hello"]' | sha256sum
  EXPECT_EQ(eventId(event, nostr::EventStrings::kClassic),
            "bde202ea7642ff9910600c7edc948a1f4220f0cbf5e4fb2b7efafa681bbb5285");
}

}  // namespace
}  // namespace nostr
