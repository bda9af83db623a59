/*
 * Tests three ways of writing text into JSON, and the writer for whole JSON values. The form of an
 * event string depends on the whole text, HTML-safe strings are escaped character by character,
 * and the message rule is applied to JSON that is already complete. Besides fixed tables, the
 * message writer is compared with a slow per-character reference over generated texts and the fuzz
 * corpus, and the reader confirms that HTML-safe strings read back as the original text.
 */
#include "nostr/json_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nostr/json_reader.h"
#include "nostr/utf8.h"

namespace nostr {
namespace {

struct StringCase {
  const char* name;
  std::string text;
  std::string want;
};

std::string eventString(std::string_view text) {
  std::string out;
  appendEventString(out, text);
  return out;
}

TEST(AppendEventString, WritesVerbatimOrEscapedByTheWholeText) {
  const StringCase cases[] = {
      {"empty", "", R"("")"},
      {"plain ascii", "hello world", R"("hello world")"},
      {"accents and emoji verbatim", "caf\xC3\xA9 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"no-break space alone is raw",
       "a\xC2\xA0"
       "b",
       "\"a\xC2\xA0"
       "b\""},
      {"no-break space with newline is escaped",
       "a\xC2\xA0"
       "b\n",
       R"("a\u00a0b\n")"},
      {"line separator alone is raw", "x\xE2\x80\xA8", "\"x\xE2\x80\xA8\""},
      {"line separator escaped", "\"\xE2\x80\xA8\xE2\x80\xA9", R"("\"\u2028\u2029")"},
      {"DEL alone is raw", "a\x7F", "\"a\x7F\""},
      {"DEL with quote", "a\x7F\"", R"("a\u007f\"")"},
      {"bell", "ding\a", R"("ding\u0007")"},
      {"escape char", std::string("\x1B[0m"), R"("\u001b[0m")"},
      {"zero byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"short escapes", "\b\t\n\f\r\\\"", R"("\b\t\n\f\r\\\"")"},
      {"soft hyphen zero width bom", "\n\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF",
       R"("\n\u00ad\u200b\ufeff")"},
      {"private use escaped", "\n\xEE\x80\x80", R"("\n\ue000")"},
      {"unassigned escaped", "\n\xCD\xB8", R"("\n\u0378")"},
      {"above U+FFFF non-printable as surrogate pair", "\n\xF3\xA0\x80\x81", R"("\n\udb40\udc01")"},
      {"above U+FFFF printable kept", "\n\xF0\x9F\x98\x80", "\"\\n\xF0\x9F\x98\x80\""},
      {"invalid bytes verbatim", "a\xFF\xC3", "\"a\xFF\xC3\""},
      {"invalid bytes escaped one by one", "\n\xFF\xC3(", R"("\n\ufffd\ufffd(")"},
      {"encoded surrogate is invalid", "\n\xED\xA0\x80", R"("\n\ufffd\ufffd\ufffd")"},
      {"overlong slash is invalid", "\n\xC0\xAF", R"("\n\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventString(c.text), c.want) << c.name;
  }
}

// Long texts are scanned in blocks; a special character must be found at every offset.
TEST(AppendEventString, FindsSpecialCharactersAtEveryOffsetOfLongTexts) {
  struct Special {
    std::string raw;
    std::string escaped;
    // True when the character switches the text to the escaped form by itself. The others need
    // something else to switch it, and \xC3\xA9 is printable, so it stays raw even then.
    bool forcesEscaping;
  } specials[] = {
      {"\"", "\\\"", true},
      {"\\", "\\\\", true},
      {"\n", "\\n", true},
      {"\x1F", "\\u001f", true},
      {"\x7F", "\\u007f", false},
      {"\xC2\xA0", "\\u00a0", false},
      {"\xC3\xA9", "\xC3\xA9", false},
  };
  for (const auto& special : specials) {
    // The padding before and after adds up to 40 at each offset, so only the position of the
    // special character changes, not the length of the text.
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      const std::string before(offset, 'a');
      const std::string after(40 - offset, 'b');
      const std::string text = before + special.raw + after;
      const std::string want = special.forcesEscaping
                                   ? "\"" + before + special.escaped + after + "\""
                                   : "\"" + text + "\"";
      EXPECT_EQ(eventString(text), want) << special.escaped << " at " << offset;
      // With a newline at the end the whole text is in the escaped form.
      EXPECT_EQ(eventString(text + "\n"), "\"" + before + special.escaped + after + "\\n\"")
          << special.escaped << " at " << offset << " with newline";
    }
  }
}

// Unlike the event string rule, this one does not look at the rest of the text: DEL and the
// no-break space stay raw whatever surrounds them. Backspace and form feed get the six-character
// form here, where event strings use \b and \f.
TEST(AppendHtmlSafeString, EscapesHtmlAndControlCharacters) {
  const StringCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"two-character escapes", "\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {"other controls as \\u", "\b\f\x01", R"("\u0008\u000c\u0001")"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"DEL and no-break space unchanged", "\x7F\xC2\xA0", "\"\x7F\xC2\xA0\""},
      {"invalid bytes",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendHtmlSafeString(out, c.text);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(AppendMessageEscaped, EscapesWholeMessage) {
  const StringCase cases[] = {
      {"unchanged", R"(["EVENT","x",{"a":1}])", R"(["EVENT","x",{"a":1}])"},
      {"html inside strings", R"(["NOTICE","<b>&"])", R"(["NOTICE","\u003cb\u003e\u0026"])"},
      {"escapes kept", R"(["a\n\"b"])", R"(["a\n\"b"])"},
      {"separators", "[\"\xE2\x80\xA8\"]", R"(["\u2028"])"},
      {"invalid byte", "[\"\xFE\"]", R"(["\ufffd"])"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the writer appends and leaves what is already
    // there.
    std::string out = "prefix:";
    appendMessageEscaped(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.want) << c.name;
  }
}

// The message rule one character at a time: what the block-wise writer must match.
std::string messageEscapedByCharacter(std::string_view json) {
  std::string out;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      ++i;
      continue;
    }
    // The remaining ASCII, including quotes, backslashes and control bytes, belongs to the JSON
    // text itself and is copied without decoding.
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
      continue;
    }
    const Utf8Char ch = decodeUtf8(json.substr(i));
    if (!ch.valid) {
      out += "\\ufffd";
    } else if (ch.cp == 0x2028 || ch.cp == 0x2029) {
      out += ch.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += json.substr(i, ch.size);
    }
    // Invalid input advances by ch.size as well, so the decoder must report at least 1 there or
    // this loop would not end.
    i += ch.size;
  }
  return out;
}

// Walks the text one decoded character at a time and stops at the first invalid one. An empty text
// counts as valid.
bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = decodeUtf8(text.substr(i));
    if (!ch.valid) return false;
    i += ch.size;
  }
  return true;
}

// Texts whose characters fall on every position of a block: each tricky piece is put after
// every length of plain padding up to two blocks.
std::vector<std::string> blockStraddlingTexts() {
  const std::string pieces[] = {
      "<",    ">",        "&",    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC3\xA9", "\xF0\x9F\x98\x80",
      "\xFF", "\xE2\x80", "\xC3", "\"\\\n\x01"};
  std::vector<std::string> texts;
  for (const std::string& piece : pieces) {
    // 34 paddings for each of 11 pieces make 374 texts. At pad 33 nothing follows the piece, so
    // the cut-off sequences \xE2\x80 and \xC3 are also met at the very end of the input.
    for (std::size_t pad = 0; pad <= 33; ++pad) {
      texts.push_back(std::string(pad, 'a') + piece + std::string(33 - pad, 'b'));
    }
  }
  return texts;
}

// Every input of the fuzz corpora: hostile JSON, feeds and pages, much of it not UTF-8.
std::vector<std::string> fuzzCorpus() {
  std::vector<std::string> texts;
  const auto root = std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests" / "fuzz" / "corpus";
  // The iterator throws if the directory does not exist, so a missing corpus fails the test
  // instead of yielding no texts.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    // For an empty file this inserts nothing and only sets the stream's fail bit; str() still
    // returns an empty string, which is a useful input too.
    bytes << in.rdbuf();
    texts.push_back(bytes.str());
  }
  // Keeps the comparison from passing on a corpus that has all but vanished.
  EXPECT_GT(texts.size(), 50u);
  return texts;
}

TEST(AppendMessageEscaped, BlockWiseWritingMatchesTheRuleOnEveryText) {
  for (const auto& texts : {blockStraddlingTexts(), fuzzCorpus()}) {
    for (const std::string& text : texts) {
      const std::string want = messageEscapedByCharacter(text);
      std::string out;
      appendMessageEscaped(out, text);
      EXPECT_EQ(out, want) << text;
      // isMessageEscaped has to agree with the writer: it is true exactly when the rule would
      // change nothing.
      EXPECT_EQ(isMessageEscaped(text), want == text) << text;
      // HTML-safe strings are final: the message rule leaves them as they are.
      std::string quoted;
      appendHtmlSafeString(quoted, text);
      EXPECT_TRUE(isMessageEscaped(quoted)) << text;
      if (isValidUtf8(text)) {
        EXPECT_EQ(parseJsonString(quoted), text) << text;
      }
    }
  }
}

TEST(AppendJsonValue, WritesTheNormalForm) {
  // Keys are inserted as b, a, < and come out as <, a, b. The sorted object also shows that keys
  // are escaped like string values.
  JsonObject object;
  object["b"] = JsonValue{2.0};
  object["a"] = JsonValue{JsonArray{JsonValue{nullptr}, JsonValue{true}, JsonValue{false}}};
  object["<"] = JsonValue{std::string("x&y")};
  // Magnitudes from 1e-6 up to, but not including, 1e21 are written without an exponent; 1e-7 and
  // 1e+21 lie just outside. Digits are the shortest that read back to the same double, so
  // 1.2345678901234567e19 is filled up with zeros. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so the literal is already 9007199254740992 before it is written.
  struct Case {
    const char* name;
    JsonValue value;
    std::string want;
  } cases[] = {
      {"integral double", JsonValue{1.0}, "1"},
      {"negative zero", JsonValue{-0.0}, "-0"},
      {"fraction", JsonValue{0.1}, "0.1"},
      {"shortest round trip", JsonValue{1.0 / 3}, "0.3333333333333333"},
      {"small still fixed", JsonValue{1e-6}, "0.000001"},
      {"below 1e-6", JsonValue{1e-7}, "1e-7"},
      {"below 1e-6 with digits", JsonValue{1.5e-10}, "1.5e-10"},
      {"large fixed", JsonValue{1e20}, "100000000000000000000"},
      {"large fixed uses shortest digits", JsonValue{1.2345678901234567e19},
       "12345678901234567000"},
      {"beyond 2^53", JsonValue{9007199254740993.0}, "9007199254740992"},
      {"fraction with integer part", JsonValue{-123.456}, "-123.456"},
      {"just below 1e21", JsonValue{999999999999999900000.0}, "999999999999999900000"},
      {"small fixed", JsonValue{0.000123}, "0.000123"},
      {"negative small exponent", JsonValue{-2.5e-7}, "-2.5e-7"},
      {"1e21", JsonValue{1e21}, "1e+21"},
      {"negative large", JsonValue{-1.25e300}, "-1.25e+300"},
      {"object sorted with escapes", JsonValue{object},
       R"({"\u003c":"x\u0026y","a":[null,true,false],"b":2})"},
      {"empty array", JsonValue{JsonArray{}}, "[]"},
      {"empty object", JsonValue{JsonObject{}}, "{}"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The plain space is printable, but U+00A0 and U+3000 are not, and neither are the control,
// format, surrogate, private use and unassigned code points listed. The event string writer
// escapes by this distinction, so a newer Unicode table would change the text written for some
// events.
TEST(IsPrintable, FollowsUnicode13Categories) {
  struct Case {
    char32_t cp;
    bool want;
  } cases[] = {
      {0x20, true},
      {0x41, true},
      {0x7E, true},
      {0x1F, false},
      {0x7F, false},
      {0x9F, false},
      {0xA0, false},
      {0xA1, true},
      {0xAD, false},
      {0x0378, false},
      {0x0300, true},
      {0x200B, false},
      {0x2028, false},
      {0x2029, false},
      {0x3000, false},
      {0xFEFF, false},
      {0xE000, false},
      {0xFFFD, true},
      {0xD800, false},
      {0x1F600, true},
      {0xE0001, false},
      {0x10FFFF, false},
      // Added in Unicode 13.0 (U+1FAD0 BLUEBERRY); unassigned before U+1FAD7.
      {0x1FAD0, true},
      {0x1FAD7, false},
  };
  for (const auto& c : cases) {
    // The cast is needed because C++20 deletes stream output of char32_t for narrow streams.
    EXPECT_EQ(isPrintable(c.cp), c.want) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

}  // namespace
}  // namespace nostr
