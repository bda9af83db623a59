/*
 * Checks the path from a charset label to UTF-8 text: encodingForLabel maps a label to an encoding
 * name, and convertToUtf8 takes that name with the raw bytes. One test chains the two, to show
 * that names from the label table have a converter. The last covers isValidUtf8 and repairUtf8,
 * which work on text already meant to be UTF-8. Bytes that cannot be decoded are expected to
 * become U+FFFD, not to fail the conversion.
 */
#include "feeds/charset.h"

#include <gtest/gtest.h>

namespace feeds {
namespace {

TEST(EncodingForLabelTest, KnowsTheLabelsOfTheEncodingStandard) {
  struct Case {
    const char* label;
    const char* want;  // nullptr: unknown
  };
  // Case and surrounding whitespace are ignored, but trailing parameters are not cut off, so
  // "utf-8 ; charset" is unknown. Several labels map to a wider encoding than they name, such as
  // gb2312 to GBK.
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {"  UTF8\t", "UTF-8"},
      {"ISO-8859-1", "windows-1252"},  // latin1 labels decode as windows-1252
      {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"Windows-1252", "windows-1252"},
      {"iso-8859-2", "ISO-8859-2"},
      {"sjis", "Shift_JIS"},
      {"shift_jis", "Shift_JIS"},
      {"x-sjis", "Shift_JIS"},
      {"euc-jp", "EUC-JP"},
      {"gb2312", "GBK"},
      {"gb18030", "gb18030"},
      {"big5", "Big5"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"koi8-r", "KOI8-R"},
      {"utf-16", "UTF-16LE"},
      {"x-mac-cyrillic", "x-mac-cyrillic"},
      {"iso-2022-kr", "replacement"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"x-user-defined", "x-user-defined"},
      {"utf-7", nullptr},
      {"ebcdic", nullptr},
      {"", nullptr},
      {"utf-8 ; charset", nullptr},
  };
  for (const auto& c : cases) {
    auto got = encodingForLabel(c.label);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.label;
    } else {
      // The fallback text matches no expected name, so a label that is wrongly unknown fails this
      // row without reading an empty result.
      EXPECT_EQ(got.value_or("<unknown>"), c.want) << c.label;
    }
  }
}

TEST(ConvertToUtf8Test, ConvertsEveryKindOfEncoding) {
  struct Case {
    const char* encoding;
    // Held as std::string because UTF-16 input contains zero bytes; those rows pass an explicit
    // length, as a plain literal would end at the first zero.
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"windows-1252", "caf\xE9 \x80 \x93x\x94",
       "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D"},
      {"windows-1252", "a\x81z", "a\xEF\xBF\xBDz"},  // undefined byte
      {"ISO-8859-2", "\xB1\xE6", "\xC4\x85\xC4\x87"},
      {"Shift_JIS", "\x93\xfa\x96\x7b", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"Shift_JIS", "\x87\x40", "\xE2\x91\xA0"},  // a Windows-31J extension: circled one
      {"EUC-JP", "\xC6\xFC", "\xE6\x97\xA5"},
      {"GBK", "\xD6\xD0", "\xE4\xB8\xAD"},
      {"Big5", "\xA4\xA4", "\xE4\xB8\xAD"},
      {"EUC-KR", "\xC7\xD1", "\xED\x95\x9C"},
      {"KOI8-R", "\xF0\xD2", "\xD0\x9F\xD1\x80"},
      {"x-mac-cyrillic", "\x80", "\xD0\x90"},
      {"UTF-16LE", std::string("<\0a\0", 4), "<a"},
      {"UTF-16BE", std::string("\0<\xD8\x3D\xDE\x00", 6), "<\xF0\x9F\x98\x80"},
      {"UTF-16LE", std::string("a\0b", 3), "a\xEF\xBF\xBD"},  // truncated unit
      {"x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      {"replacement", "anything", "\xEF\xBF\xBD"},
      {"UTF-8", "ok \xFF", "ok \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto got = convertToUtf8(c.encoding, c.bytes);
    // The result is dereferenced next, so a failed conversion must end the test here.
    ASSERT_TRUE(got.has_value()) << c.encoding << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.encoding << " of " << c.bytes;
  }
}

TEST(ConvertToUtf8Test, EveryEncodingOfTheTableConverts) {
  // Each name the label table can return must have a converter behind it.
  for (const char* label :
       {"ibm866",       "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
        "iso-8859-7",   "iso-8859-8",   "iso-8859-10",  "iso-8859-13",  "iso-8859-14",
        "iso-8859-15",  "iso-8859-16",  "koi8-u",       "macintosh",    "windows-874",
        "windows-1250", "windows-1251", "windows-1253", "windows-1254", "windows-1255",
        "windows-1256", "windows-1257", "windows-1258", "iso-2022-jp",  "utf-16be"}) {
    auto encoding = encodingForLabel(label);
    ASSERT_TRUE(encoding.has_value()) << label;
    auto got = convertToUtf8(*encoding, "abc");
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().message();
    // Three bytes of ASCII are not "abc" in UTF-16BE: the first two form one unit and the third is
    // left over. For that encoding the test just requires that the conversion succeeds.
    if (*encoding != "UTF-16BE") {
      EXPECT_EQ(*got, "abc") << label;
    }
  }
}

// Validity and repair must agree: well-formed text comes back unchanged, and ill-formed text is
// altered.
TEST(RepairUtf8Test, ReplacesIllFormedSequences) {
  struct Case {
    std::string text;
    std::string want;
    bool valid;
  };
  // A whole bad sequence collapses into a single U+FFFD, not one per byte: the four bytes beyond
  // U+10FFFF give one, as do the two of the overlong form. The long ASCII rows run past eight
  // bytes, and the truncated one breaks off right after the eighth.
  const Case cases[] = {
      {"plain ascii text, longer than eight bytes", "plain ascii text, longer than eight bytes",
       true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"a\x80z", "a\xEF\xBF\xBDz", false},
      {"\xC0\xAF", "\xEF\xBF\xBD", false},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD", false},              // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD", false},          // beyond U+10FFFF
      {"abcdefgh\xE2\x82", "abcdefgh\xEF\xBF\xBD", false},  // truncated at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
    EXPECT_EQ(repairUtf8(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace feeds
