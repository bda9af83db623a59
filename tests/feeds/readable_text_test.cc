// Feed HTML laid out as a reader sees it, and notes cut after whole words. The fragments are
// taken from documents of the shared corpus and from the feeds that showed words run together.
#include "feeds/readable_text.h"

#include <gtest/gtest.h>

#include <string>

#include "nostr/utf8.h"

namespace feeds {
namespace {

TEST(ReadableText, BlocksBreakLinesAndInlineMarkupKeepsTheSourceSpaces) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
  };
  const Case cases[] = {
      {"headings next to each other",
       "<h4>Kitchen</h4><h4>HEY\xE2\x80\xA6 FOODS!</h4><p>Food trucks</p>",
       "Kitchen\n\nHEY\xE2\x80\xA6 FOODS!\n\nFood trucks"},
      {"paragraphs", "<p>Read the documents</p><p>Arizona filed</p>",
       "Read the documents\n\nArizona filed"},
      {"definition list", "<dl><dt>epicenter</dt><dd>Location</dd><dd>40.347&deg;N</dd></dl>",
       "epicenter\nLocation\n40.347\xC2\xB0N"},
      {"list items get bullets (a release note)",
       "<p>Highlights:</p><ul><li>Conforms to <a target=\"_blank\" "
       "href=\"http://www.php-fig.org/psr/psr-4/\">PSR-4</a> for autoloading.</li><li>Conforms "
       "to <a href=\"http://www.php-fig.org/psr/psr-3/\">PSR-3</a> for logging.</li></ul>",
       "Highlights:\n\n\xE2\x80\xA2 Conforms to PSR-4 for autoloading.\n\xE2\x80\xA2 Conforms to "
       "PSR-3 for logging."},
      {"table rows and cells",
       "<table><tr><th>Release</th><th>End</th></tr><tr><td style=\"border: solid\"><b>January "
       "2016</b></td><td>September 2015</td></tr></table>",
       "Release End\nJanuary 2016 September 2015"},
      {"line breaks", "<span><strong>FIRST CLASS WITH DISTINCTIONS</strong></span><br />Next line",
       "FIRST CLASS WITH DISTINCTIONS\nNext line"},
      {"two breaks make an empty line, more add nothing", "one<br><br>two<br><br><br>three",
       "one\n\ntwo\n\nthree"},
      {"inline elements join as written (a link list)",
       "submitted by <a href=\"/u/benjaab123\">benjaab123</a> to <a href=\"/r/space/\">space</a>"
       "<br/><a href=\"https://gfycat.com/x\">[link]</a> <a href=\"/c\">[comments]</a>",
       "submitted by benjaab123 to space\n[link] [comments]"},
      {"a word split by markup stays one", "<p><em>un</em>believable <b>news</b></p>",
       "unbelievable news"},
      {"an image keeps words apart", "before<img src=\"a.png\" alt=\"x\">after", "before after"},
      {"quote", "<p>She said:</p><blockquote><p>Soon.</p></blockquote>", "She said:\n\nSoon."},
      {"preformatted text keeps its lines", "<p>Run</p><pre>make  all\nmake test</pre>",
       "Run\n\nmake  all\nmake test"},
      {"scripts and styles dropped",
       "<p>a</p><script>var x = 1;</script><style>p{}</style><p>b</p>", "a\n\nb"},
      {"no breaks or spaces at either end", "<p></p>\n <div> <p> x </p> </div><br>\n", "x"},
      {"source line breaks are spaces", "line one\nline two\r\n\tthree", "line one line two three"},
      {"references decoded once", "Fish &amp;amp; chips &lt;b&gt;", "Fish &amp; chips <b>"},
      {"invalid UTF-8", "<p>bad \xFF byte</p>", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readableText(c.html), c.text);
  }
}

TEST(ReadableText, APrefixIsExactWhenCut) {
  std::string html;
  for (int i = 0; i < 10000; ++i) html += "<p>paragraph " + std::to_string(i) + "</p>";
  const std::string whole = readableText(html);
  const std::string prefix = readableText(html, 100);
  ASSERT_GT(prefix.size(), 100u);
  ASSERT_LT(prefix.size(), 200u);
  EXPECT_EQ(whole.substr(0, prefix.size()), prefix);
}

TEST(CutAtWord, WholeWordsAndAnEllipsis) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t characters;
    std::string cut;
  };
  const Case cases[] = {
      {"fits", "The quick brown fox", 19, "The quick brown fox"},
      {"cut where a word ends", "The quick brown fox", 10, "The quick\xE2\x80\xA6"},
      {"back to the last whole word", "satellite launches today", 14, "satellite\xE2\x80\xA6"},
      {"breaks count as word ends", "Title\n\nBody text", 8, "Title\xE2\x80\xA6"},
      {"one long word is cut at a character", "a verylongwordwithoutspaces", 10,
       "a verylon\xE2\x80\xA6"},
      {"characters, not bytes", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE", 3,
       "\xE6\x97\xA5\xE6\x9C\xAC\xE2\x80\xA6"},
      {"a character of several bytes fits whole", std::string(248, 'a') + "\xC3\xA9" + "bbbbbbbbbb",
       250, std::string(248, 'a') + "\xC3\xA9\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cut = cutAtWord(c.text, c.characters);
    EXPECT_EQ(cut, c.cut);
    EXPECT_LE(characterCount(cut), c.characters);
    EXPECT_EQ(nostr::toValidUtf8(cut), cut);
  }
}

}  // namespace
}  // namespace feeds
