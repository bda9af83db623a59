#include "feeds/html_markdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace feeds {
namespace {

struct MarkdownCase {
  std::string_view name;
  std::string_view html;
  std::string_view markdown;
};

void expectConverts(const MarkdownCase& c, const MarkdownOptions& options = {}) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(htmlToMarkdown(c.html, options), c.markdown) << "input: " << c.html;
}

// Fragments as real feeds write them (a blog on Medium, release notes, a news site, a
// developer's blog), against the Markdown that renders the same.
TEST(HtmlToMarkdown, RealFeedFragments) {
  const MarkdownCase cases[] = {
      {"headings and figures join as blocks",
       "<h4>Using Wild Ingredients in the Kitchen</h4><figure><img alt=\"\" "
       "src=\"https://cdn-images-1.medium.com/max/938/1*C_nV.jpeg\" /></figure><h4>HEY, YOU! "
       "YES, YOU!</h4><p>Food is all around us.</p>",
       "#### Using Wild Ingredients in the Kitchen\n\n"
       "![](https://cdn-images-1.medium.com/max/938/1*C_nV.jpeg)\n\n#### HEY, YOU! YES, YOU!\n\n"
       "Food is all around us."},
      {"figure caption",
       "<figure><img alt=\"A bed\" src=\"https://x.test/a.jpg\" />"
       "<figcaption>GROW, you bastards, GROW!</figcaption></figure>",
       "![A bed](https://x.test/a.jpg)\n\nGROW, you bastards, GROW!"},
      {"release notes list",
       "<p>3.9.0</p><ul><li>add <code>gulp.task</code> alias</li><li>fix: <a "
       "href=\"https://github.com/gulpjs/gulp/issues/1\">#1</a></li></ul>",
       "3\\.9.0\n\n- add `gulp.task` alias\n- fix: "
       "[\\#1](https://github.com/gulpjs/gulp/issues/1)"},
      {"ordered list with a start", "<ol start=\"3\"><li>three</li><li>four</li></ol>",
       "3. three\n4. four"},
      {"nested list", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n\n  - b\n- c"},
      {"emphasis and strong", "<p>It is <em>very</em> <strong>important</strong>.</p>",
       "It is *very* **important**."},
      {"spaces move outside the marks", "<p>a<b> bold </b>b</p>", "a **bold** b"},
      {"empty emphasis", "<p>a<i> </i>b</p>", "a b"},
      {"strike", "<p><del>old</del> new</p>", "~~old~~ new"},
      {"line break", "<p>Line one<br>Line two<br></p>", "Line one\\\nLine two"},
      {"quote", "<blockquote><p>Said once.</p><p>Said twice.</p></blockquote>",
       "> Said once.\n>\n> Said twice."},
      {"code block with language",
       "<pre><code class=\"language-cpp\">int main() {\n  return 0;\n}\n</code></pre>",
       "```cpp\nint main() {\n  return 0;\n}\n```"},
      {"code block with fences inside", "<pre>```\nx\n```</pre>", "````\n```\nx\n```\n````"},
      {"code span with a backtick", "<p><code>a`b</code></p>", "``a`b``"},
      {"rule", "<p>a</p><hr><p>b</p>", "a\n\n---\n\nb"},
      {"simple table",
       "<table><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody><tr><td>a|b</td>"
       "<td><b>1</b></td></tr></tbody></table>",
       "| Name | Value |\n| --- | --- |\n| a\\|b | **1** |"},
      {"table with spans falls back to blocks",
       "<table><tr><td colspan=\"2\">wide</td></tr><tr><td>x</td><td>y</td></tr></table>",
       "wide\n\nx\n\ny"},
      {"script and style leave nothing", "<p>a<script>alert(1)</script><style>p{}</style>b</p>",
       "ab"},
      {"inline white space folds", "<p>  many\n\n   spaces\there </p>", "many spaces here"},
      {"entities decode once", "<p>Fish &amp; chips &lt;b&gt; &amp;lt;</p>",
       "Fish \\& chips \\<b\\> \\&lt;"},
      {"divs are blocks", "<div>Kitchen</div><div>HEY</div>", "Kitchen\n\nHEY"},
      {"link around an image",
       "<a href=\"https://x.test/\"><img src=\"https://x.test/i.png\" alt=\"i\"></a>",
       "[![i](https://x.test/i.png)](https://x.test/)"},
      {"link target with spaces and parentheses", "<a href=\"https://x.test/a b(c)\">w</a>",
       "[w](https://x.test/a%20b%28c%29)"},
      {"plain text without markup", "Just a sentence.", "Just a sentence."},
      {"empty", "", ""},
  };
  for (const MarkdownCase& c : cases) expectConverts(c);
}

// A stranger's text stays text: nothing in it becomes a heading, list, quote, link, image,
// HTML, code or emphasis that the HTML did not have.
TEST(HtmlToMarkdown, TextNeverBecomesMarkup) {
  const MarkdownCase cases[] = {
      {"heading", "<p># not a heading</p>", "\\# not a heading"},
      {"list marker", "<p>- not a list</p>", "\\- not a list"},
      {"plus marker", "<p>+ no</p>", "\\+ no"},
      {"ordered marker", "<p>1. not a list</p>", "1\\. not a list"},
      {"ordered marker across elements", "<p>12<span>) no</span></p>", "12\\) no"},
      {"a dash in mid line stays", "<p>a - b</p>", "a - b"},
      {"quote", "<p>&gt; not quoted</p>", "\\> not quoted"},
      {"link", "<p>[click](javascript:alert(1))</p>", "\\[click\\](javascript:alert(1))"},
      {"image", "<p>![x](https://evil.test/t.png)</p>", "!\\[x\\](https\\://evil.test/t.png)"},
      {"raw html", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>",
       "\\<script\\>alert(1)\\</script\\>"},
      {"emphasis", "<p>*a* _b_ **c** ~~d~~</p>", "\\*a\\* \\_b\\_ \\*\\*c\\*\\* \\~\\~d\\~\\~"},
      {"code", "<p>`x`</p>", "\\`x\\`"},
      {"backslash", "<p>a\\*b</p>", "a\\\\\\*b"},
      {"setext underline after a break", "<p>Title<br>===</p>", "Title\\\n\\==="},
      {"table pipe", "<p>a | b</p>", "a \\| b"},
      {"bare URL", "<p>see https://evil.test/x and HTTP://y</p>",
       "see https\\://evil.test/x and HTTP\\://y"},
      {"bare www and address", "<p>www.evil.test or a@evil.test, not awww.x</p>",
       "www\\.evil.test or a\\@evil.test, not awww.x"},
      {"line start after a break", "<p>a<br>- b</p>", "a\\\n\\- b"},
      {"link text", "<a href=\"https://x.test/\">]](https://evil.test/)</a>",
       "[\\]\\](https\\://evil.test/)](https://x.test/)"},
      {"image alt", "<img src=\"https://x.test/i.png\" alt=\"](javascript:x)\">",
       "![\\](javascript:x)](https://x.test/i.png)"},
      {"script link dropped", "<a href=\"javascript:alert(1)\">x</a>", "x"},
      {"script link with a tab", "<a href=\"java\tscript:alert(1)\">x</a>", "x"},
      {"data image dropped", "<p>a<img src=\"data:image/png;base64,AAAA\">b</p>", "ab"},
      {"target closing the link", "<a href=\"https://x.test/)![i](https://evil.test/)\">x</a>",
       "[x](https://x.test/%29![i]%28https://evil.test/%29)"},
      {"code language cannot break the fence", "<pre class=\"language-a`b\nc\">x</pre>",
       "```a\nx\n```"},
  };
  for (const MarkdownCase& c : cases) expectConverts(c);
}

TEST(HtmlToMarkdown, TargetsResolveThroughTheOptions) {
  MarkdownOptions options;
  options.resolve = [](std::string_view url) {
    return url.starts_with("/") ? "https://base.test" + std::string(url) : std::string(url);
  };
  expectConverts({"relative link", "<a href=\"/gulpjs/gulp/releases/tag/v3.9.0\">v3.9.0</a>",
                  "[v3.9.0](https://base.test/gulpjs/gulp/releases/tag/v3.9.0)"},
                 options);
  expectConverts({"relative image", "<img src=\"/i.png\">", "![](https://base.test/i.png)"},
                 options);
  options.resolve = [](std::string_view) { return std::string(); };
  expectConverts({"unresolvable", "<a href=\"x\">t</a>", "t"}, options);
}

TEST(EscapeMarkdown, EscapesWhatMarkdownReads) {
  EXPECT_EQ(escapeMarkdown("a*b_c [d](e) <f> #g |h ~i &j `k` \\l"),
            "a\\*b\\_c \\[d\\](e) \\<f\\> \\#g \\|h \\~i \\&j \\`k\\` \\\\l");
  EXPECT_EQ(escapeMarkdown("- a", true), "\\- a");
  EXPECT_EQ(escapeMarkdown("- a", false), "- a");
  EXPECT_EQ(escapeMarkdown("2024. A year", true), "2024\\. A year");
  EXPECT_EQ(escapeMarkdown("caf\xC3\xA9"), "caf\xC3\xA9");
}

// Hostile fragments: each converts within the bounds, quickly, and keeps the text readable.
TEST(HtmlToMarkdown, HostileInputStaysBounded) {
  std::string deepDivs;
  for (int i = 0; i < 100'000; ++i) deepDivs += "<div>";
  deepDivs += "deep text";
  std::string deepQuotes;
  for (int i = 0; i < 20'000; ++i) deepQuotes += "<blockquote><ul><li>";
  deepQuotes += "quoted";
  std::string deepInline;
  for (int i = 0; i < 10'000; ++i) deepInline += "<span><a href=\"https://x.test/\"><b>";
  deepInline += "bold";
  std::string hugeTable = "<table>";
  for (int r = 0; r < 1'000; ++r) {
    hugeTable += "<tr>";
    for (int c = 0; c < 30; ++c) hugeTable += "<td>cell</td>";
    hugeTable += "</tr>";
  }
  hugeTable += "</table>";
  std::string wideTable = "<table><tr>";
  for (int c = 0; c < 5'000; ++c) wideTable += "<td>w</td>";
  wideTable += "</tr></table>";
  std::string formatting;
  for (int i = 0; i < 20'000; ++i) formatting += "<b id=" + std::to_string(i) + "><p>x";
  std::string reopened;
  for (int i = 0; i < 999; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  for (int i = 0; i < 30'000; ++i) reopened += "<p>x";
  const std::string huge(4 * 1024 * 1024, 'a');

  const struct {
    std::string_view name;
    const std::string& html;
    std::string_view contains;
  } cases[] = {
      {"100,000 nested divs", deepDivs, "deep text"},
      {"20,000 nested quotes and lists", deepQuotes, "quoted"},
      {"10,000 nested inline elements", deepInline, "bold"},
      {"a table of 30,000 cells", hugeTable, "| cell |"},
      {"a table 5,000 cells wide", wideTable, "w"},
      {"20,000 open formatting elements", formatting, "x"},
      {"999 formatting elements reopened in 30,000 paragraphs", reopened, "x"},
      {"4 MiB of text", huge, "aaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const std::string md = htmlToMarkdown(c.html);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(md.size(), kMarkdownMaxBytes);
    EXPECT_NE(md.find(c.contains), std::string::npos) << md.substr(0, 200);
    // Generous for a loaded machine; a quadratic walk takes minutes here.
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST(HtmlToMarkdown, LongResultsEndAtABlock) {
  std::string html;
  for (int i = 0; i < 10'000; ++i) html += "<p>paragraph " + std::to_string(i) + "</p>";
  const std::string md = htmlToMarkdown(html);
  EXPECT_LE(md.size(), kMarkdownMaxBytes);
  EXPECT_TRUE(md.ends_with("\n\n\xE2\x80\xA6")) << md.substr(md.size() - 40);
  EXPECT_TRUE(md.starts_with("paragraph 0\n\nparagraph 1\n\n"));
}

// Markdown is never much longer than its HTML, whatever the nesting: the articles of a feed
// cost at most about what its contents do.
TEST(HtmlToMarkdown, ResultsStayNearTheSizeOfTheirHtml) {
  std::string quoted;
  for (int i = 0; i < 16; ++i) quoted += "<blockquote><ul><li>";
  for (int i = 0; i < 5'000; ++i) quoted += "x<br>";
  std::string escaped(20'000, '*');
  for (const std::string& html : {quoted, escaped}) {
    const std::string md = htmlToMarkdown(html);
    EXPECT_LE(md.size(), 2 * html.size() + 1024) << html.substr(0, 40);
    EXPECT_GT(md.size(), html.size() / 4) << html.substr(0, 40);
  }
}

TEST(HtmlToMarkdown, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(htmlToMarkdown("<p>a\xFF"
                           "b</p>"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace feeds
