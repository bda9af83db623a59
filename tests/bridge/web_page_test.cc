#include "bridge/web_page.h"

#include <gtest/gtest.h>

#include "bridge/entity.h"
#include "bridge/html_builder.h"
#include "bridge/web_handlers.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/support/fixture_file.h"

namespace bridge {
namespace {

std::string fixture(const std::string& name) {
  return tavrin_test::readFixtureFile("bridge/" + name);
}

const std::string kKey1(64, '1');
const std::string kKey2(64, 'a');
const std::string kUrl1 = "https://one.example/feed.xml";
const std::string kUrl2 = "https://two.example/it's?a=1&b=<2>\"";

TEST(HtmlBuilder, WritesElementsAttributesVoidsAndEscapes) {
  struct Case {
    Html html;
    const char* markup;
  };
  const Case cases[] = {
      {Html::Text("a&b'c<d>e\"f g/h=i"), "a&amp;b&#39;c&lt;d&gt;e&#34;f g/h=i"},
      {htmlElement("p"), "<p></p>"},
      {htmlElement("a", {{"href", "x'y&z"}}, {Html::Text("<b>")}),
       "<a href='x&#39;y&amp;z'>&lt;b&gt;</a>"},
      {htmlElement("div", {}, {htmlElement("span", {}, {Html::Text("1")}), Html::Text("2")}),
       "<div><span>1</span>2</div>"},
      {htmlElement("br"), "<br />"},
      {htmlElement("hr"), "<hr />"},
      {htmlElement("img", {{"src", "s"}, {"alt", ""}}), "<img src='s' alt='' />"},
      {htmlElement("input", {{"name", "n"}}, {Html::Text("dropped")}), "<input name='n' />"},
      {htmlElement("area"), "<area />"},
      {htmlElement("image"), "<image />"},
      {htmlElement("link", {{"rel", "r"}}), "<link rel='r' />"},
      {htmlElement("meta", {{"charset", "utf-8"}}), "<meta charset='utf-8' />"},
      {htmlElement("table"), "<table></table>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.html.markup(), c.markup);
}

TEST(WebPage, RendersTheExactBytes) {
  WebPage page;
  EXPECT_EQ(page.Render({}), fixture("page_empty.html"));
  EXPECT_EQ(page.Render({{kKey1, kUrl1}, {kKey2, kUrl2}}), fixture("page_two_rows.html"));
  // The head is reused: rendering again gives the same bytes.
  EXPECT_EQ(page.Render({}), fixture("page_empty.html"));
}

TEST(HandleWebpage, ListsDecodableRecordsInKeyOrder) {
  bridge_test::RelayHarness h;
  quobin::HttpRequest request;
  request.method = "GET";
  request.target = request.path = "/";
  {
    quobin::HttpResponse response;
    handleWebpage(*h.relay, request, response);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, fixture("page_empty.html"));
  }
  // Written out of order, with one record that does not decode in between.
  ASSERT_TRUE(h.relay->registry().Set(kKey2, encodeEntity(Entity{"", kUrl2})));
  ASSERT_TRUE(h.relay->registry().Set(std::string(64, '5'), "{\"URL\":42}"));
  ASSERT_TRUE(h.relay->registry().Set(kKey1, encodeEntity(Entity{"", kUrl1})));
  for (const char* method : {"GET", "POST", "HEAD"}) {
    request.method = method;
    quobin::HttpResponse response;
    handleWebpage(*h.relay, request, response);
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Content-Type");
    EXPECT_EQ(response.headers[0].second, "text/html");
    EXPECT_EQ(response.body, fixture("page_two_rows.html"));
  }
  EXPECT_TRUE(h.log.lines().empty());
}

}  // namespace
}  // namespace bridge
