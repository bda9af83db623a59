/*
 * Tests the text helpers with small tables: hex in both directions, including what decoding
 * refuses, and the quoting of arbitrary bytes into readable text.
 */
#include "nostr/text.h"

#include <gtest/gtest.h>

namespace nostr {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  // The length 4 is given because the data starts with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(hexEncode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(hexEncode(""), "");
  struct Case {
    const char* hex;
    std::string want;
  } cases[] = {
      {"", ""},
      {"0001abff", std::string("\x00\x01\xAB\xFF", 4)},
      {"ABcd", "\xAB\xCD"},
  };
  for (const auto& c : cases) {
    auto got = hexDecode(c.hex);
    ASSERT_TRUE(got.has_value()) << c.hex;
    EXPECT_EQ(*got, c.want) << c.hex;
  }
}

TEST(Hex, RejectsBadInput) {
  // Covers an odd digit count, a bad digit in either position of a pair, and a space or sign,
  // which a lenient number parser might accept.
  for (const char* bad : {"abc", "0g", "zz00", "00 1", "-1"}) {
    EXPECT_FALSE(hexDecode(bad).has_value()) << bad;
  }
}

TEST(QuoteText, QuotesLikeLogLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain", "1.5", R"("1.5")"},
      {"tail", ".5", R"(".5")"},
      {"quote and backslash", "a\"b\\", R"("a\"b\\")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control and DEL", "\x01\x7F", R"("\x01\x7f")"},
      {"printable unicode kept", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"no-break space", "\xC2\xA0", R"("\u00a0")"},
      {"above U+FFFF", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"invalid byte", "\xFF", R"("\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteText(c.text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nostr
