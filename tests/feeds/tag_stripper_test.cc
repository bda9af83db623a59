/*
 * Pins what stripTags removes from HTML and what it leaves, byte for byte. Tables of input and
 * expected text run through expectStrips; they cover text without tags, ordinary tags, comments,
 * elements with special content, and input that breaks off. The last test compares stripTagsPrefix
 * with stripTags itself and not with fixed strings, so the two must agree on each listed input at
 * each limit tried.
 */
#include "feeds/tag_stripper.h"

#include <gtest/gtest.h>

#include <string_view>

namespace feeds {
namespace {

struct StripCase {
  std::string_view name;
  std::string_view html;
  std::string_view text;
};

// The case name goes on the trace, so a failure inside a table loop tells which row it came from.
// EXPECT lets the remaining rows run.
void expectStrips(const StripCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(stripTags(c.html), c.text) << "input: " << c.html;
}

TEST(StripTags, TextWithoutMarkupComesBackUnchanged) {
  // A less-than sign followed by a digit, a space, a lone slash, an exclamation mark without
  // dashes or a question mark is text in these rows. Followed directly by a letter it opens a tag,
  // which is why "if a<b then c" further down is cut to "if a".
  const StripCase cases[] = {
      {"empty", "", ""},
      {"plain", "Hello, world", "Hello, world"},
      {"references are not decoded", "Fish &amp; chips &#60;b&#62;",
       "Fish &amp; chips &#60;b&#62;"},
      {"white space kept", "  a \n\t b  \r\n", "  a \n\t b  \r\n"},
      {"less-than before a digit", "I <3 feeds", "I <3 feeds"},
      {"less-than before a space", "1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},
      {"slash without a letter", "a </ b and </3", "a </ b and </3"},
      {"less-than at the end", "a<", "a<"},
      {"doctype and processing instruction are text", "<!DOCTYPE html><?xml?>",
       "<!DOCTYPE html><?xml?>"},
      {"lone greater-than", "a > b", "a > b"},
      {"multi-byte text", "caf\xC3\xA9 \xE2\x80\xA6", "caf\xC3\xA9 \xE2\x80\xA6"},
  };
  for (const StripCase& c : cases) expectStrips(c);
}

TEST(StripTags, RemovesTagsWithTheirAttributes) {
  // A tag ends at the first greater-than outside a quoted value: in the double-quote row the one
  // in x>y is passed over and "link" remains. Nothing is put in place of a removed tag, so the
  // letters around the br tags join to "abc", and white space survives just where the input has it
  // between tags.
  const StripCase cases[] = {
      {"paragraph", "<p>World</p>", "World"},
      {"attribute without a closing quote in the text", "a<b c> d", "a d"},
      {"upper-case tag", "<P CLASS=x>t</P>", "t"},
      {"self-closing", "a<br/>b<br />c", "abc"},
      {"tag name with dash and colon", "<my-tag>x</my-tag><svg:rect/>y", "xy"},
      {"newline inside the tag", "<p\nclass=\"x\"\n>t</p>", "t"},
      {"quoted greater-than in double quotes", "<a href=\"x>y\">link</a>", "link"},
      {"quoted greater-than in single quotes", "<a title='>'>t</a>", "t"},
      {"other quote inside a quoted value", "<a title=\"it's\">t</a>", "t"},
      {"unquoted value", "<img src=a/b.png alt=x>t", "t"},
      {"unquoted value ending in a slash", "<a href=/x/>t</a>", "t"},
      {"white space around the equals sign", "<a href = \"x>\" >t</a>", "t"},
      {"attribute without value", "<input disabled>t", "t"},
      {"white space between tags kept", "<p>a</p>\n<p> b </p>", "a\n b "},
      {"tag starting with a letter after a digit run", "x<h1>T</h1>", "xT"},
      {"end tag with attributes", "a</p class=x>b", "ab"},
      {"multi-byte text between tags", "<i>caf\xC3\xA9</i>", "caf\xC3\xA9"},
  };
  for (const StripCase& c : cases) expectStrips(c);
}

TEST(StripTags, RemovesComments) {
  // The closing dashes cannot be shared with the opening ones. Four dashes therefore make a
  // complete empty comment, while the short form with two stays open and drops the rest, as the
  // malformed table expects.
  const StripCase cases[] = {
      {"comment", "x<!-- note -->y", "xy"},
      {"markup inside a comment", "x<!-- <b>not</b> -->y", "xy"},
      {"empty comment", "x<!---->y", "xy"},
      {"greater-than inside a comment", "x<!-- a > b -->y", "xy"},
      {"two comments", "<!--a-->x<!--b-->", "x"},
  };
  for (const StripCase& c : cases) expectStrips(c);
}

TEST(StripTags, ScriptAndStyleContentGoesTitleAndTextareaContentStays) {
  // Script and style content is dropped up to the matching end tag, while title and textarea
  // content is kept as text, tags included. The end tag must match the whole name, in either case:
  // "scripts" does not close a script, so only the final "c" is left in that row. A slash at the
  // end of the start tag changes none of this.
  const StripCase cases[] = {
      {"script", "a<script>var s = '<p>';</script>b", "ab"},
      {"style", "<style>p > b { color: red }</style>text", "text"},
      {"end tag in another case", "<SCRIPT>x()</Script >after", "after"},
      {"longer end tag name does not end it", "<script>a</scripts>b</script>c", "c"},
      {"script with attributes", "<script type=\"text/javascript\">x</script>y", "y"},
      {"title", "<title>A <b> c</title>d", "A <b> cd"},
      {"textarea", "<textarea><p>x</p></textarea>", "<p>x</p>"},
      {"title end tag in upper case", "<title>T</TITLE>", "T"},
      {"unclosed title keeps the rest", "<title>open <b>rest", "open <b>rest"},
      {"self-closing script still starts script content", "<script/>gone</script>kept", "kept"},
      {"self-closing title still starts title text", "<title/><b>t</b></title>x", "<b>t</b>x"},
      {"end tag alone", "a</script>b", "ab"},
      {"script-like name is an ordinary tag", "<scripts>x</scripts>", "x"},
  };
  for (const StripCase& c : cases) expectStrips(c);
}

TEST(StripTags, UnclosedOrMalformedMarkupDropsTheRest) {
  // Output stops at the less-than sign of the construct that goes wrong, so "text<p" gives "text".
  // A quote or a less-than sign in an attribute name has this effect even though a greater-than
  // sign follows. An unclosed script loses its content, unlike the unclosed title in the table
  // above.
  const StripCase cases[] = {
      {"tag without a closing greater-than", "if a<b then c", "if a"},
      {"open tag at the end", "text<p", "text"},
      {"open end tag at the end", "text</p", "text"},
      {"unclosed comment", "x<!-- open", "x"},
      {"comment closed only by the HTML short form", "x<!-->y", "x"},
      {"unclosed quoted value", "pre<a href=\"open>rest", "pre"},
      {"double quote in an attribute name", "pre<a b\"c>post", "pre"},
      {"single quote in an attribute name", "pre<a b'c>post", "pre"},
      {"quote right after the tag name", "pre<b\"c>post", "pre"},
      {"less-than in an attribute name", "pre<a b<c>post", "pre"},
      {"unclosed script", "a<script>never closed", "a"},
      {"script end tag left open", "a<script>x</script", "a"},
  };
  for (const StripCase& c : cases) expectStrips(c);
}

TEST(StripTagsPrefix, GivesAllOfTheTextOrAPrefixLongerThanTheLimit) {
  const std::string_view inputs[] = {
      "plain text of some length",
      "<p>one</p><p>two</p><!-- c --><b>three</b>",
      "a<script>dropped</script>b<title>kept <i> text</title>c",
      "text then if a<b then c",
      "x<!-- open comment",
      "<title>open title keeps the rest",
  };
  for (std::string_view html : inputs) {
    const std::string full = stripTags(html);
    // The range covers limits below, at and just above the full length. The second input strips to
    // "onetwothree", 11 bytes: limits 11 and 12 must give all of it, limit 5 at least 6 bytes, and
    // limit 10 again all 11.
    for (std::size_t limit = 0; limit <= full.size() + 1; ++limit) {
      SCOPED_TRACE(testing::Message() << html << " limit " << limit);
      const std::string prefix = stripTagsPrefix(html, limit);
      EXPECT_TRUE(full.starts_with(prefix)) << prefix;
      if (full.size() <= limit) {
        EXPECT_EQ(prefix, full);
      } else {
        EXPECT_GT(prefix.size(), limit);
      }
    }
  }
}

}  // namespace
}  // namespace feeds
