#include "bridge/web/web_page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/web/html_builder.h"
#include "bridge/web/web_handlers.h"
#include "bridge/web/web_page_body.h"
#include "tests/bridge/web_parts.h"
#include "tests/support/fixture_file.h"

namespace bridge {
namespace {

std::string fixture(const std::string& name) {
  return tavrin_test::readFixtureFile("bridge/" + name);
}

struct FeedRow {
  std::string pubkey;  // the registry key
  std::string url;
};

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

// Every block a body gives, in order, until its last.
std::vector<std::string> blocksOf(quobin::HttpBodyProducer produce) {
  std::vector<std::string> blocks;
  for (bool more = true; more && blocks.size() < 100000;) {
    std::string block;
    more = produce(block);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::string joined(const std::vector<std::string>& blocks) {
  std::string all;
  for (const std::string& block : blocks) all += block;
  return all;
}

// The page of `rows` as it was built whole before it was written in blocks: the fixture's
// fixed parts around the rows, for URLs that need no escaping.
std::string wholePage(const std::vector<FeedRow>& rows) {
  const std::string empty = fixture("page_empty.html");
  const std::size_t table = empty.find("<table>") + 7;
  std::string page = empty.substr(0, table);
  for (const FeedRow& row : rows) {
    page += "<tr><td><code>" + row.pubkey + "</code></td><td><a href='" + row.url + "'>" +
            row.url + "</a></td></tr>";
  }
  return page + empty.substr(table);
}

std::string keyOf(int n) {
  char key[65];
  std::snprintf(key, sizeof key, "%064x", n);
  return key;
}

TEST(WebPage, PartsAroundTheRowsAreTheExactBytes) {
  WebPage page;
  EXPECT_EQ(page.start() + page.end(), fixture("page_empty.html"));
  std::string rows;
  WebPage::AppendRow(rows, kKey1, kUrl1);
  WebPage::AppendRow(rows, kKey2, kUrl2);
  EXPECT_EQ(page.start() + rows + page.end(), fixture("page_two_rows.html"));
}

TEST(HandleWebpage, ListsDecodableRecordsInKeyOrder) {
  bridge_test::WebParts h;
  quobin::HttpRequest request;
  request.method = "GET";
  request.target = request.path = "/";
  {
    quobin::HttpResponse response;
    handleWebpage(h.web, request, response);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(joined(blocksOf(response.bodyProducer)), fixture("page_empty.html"));
  }
  // Written out of order, with one record that does not decode in between.
  ASSERT_TRUE(h.registry->Set(kKey2, encodeEntity(Entity{"", kUrl2})));
  ASSERT_TRUE(h.registry->Set(std::string(64, '5'), "{\"URL\":42}"));
  ASSERT_TRUE(h.registry->Set(kKey1, encodeEntity(Entity{"", kUrl1})));
  for (const char* method : {"GET", "POST", "HEAD"}) {
    request.method = method;
    quobin::HttpResponse response;
    handleWebpage(h.web, request, response);
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "Content-Type");
    EXPECT_EQ(response.headers[0].second, "text/html");
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(joined(blocksOf(response.bodyProducer)), fixture("page_two_rows.html"));
  }
  EXPECT_TRUE(h.log.lines().empty());
}

// Registries around the walk's batch size, with short rows (many walks to a block) and long ones
// (many blocks): the blocks join to the whole page, none holds much more than a block's worth,
// and records that do not decode (here every seventh) are left out wherever they fall.
TEST(WebPageBody, BlocksJoinToTheWholePageForAnyRegistrySize) {
  struct Case {
    int records;
    std::size_t pathLength;
  } cases[] = {{1, 0},    {255, 0},   {256, 0},   {257, 0},
               {513, 0},  {2000, 0},  {300, 900}, {40, 30000}};
  for (const Case& c : cases) {
    bridge_test::WebParts h;
    auto& space = *h.store.Space("").value();
    std::vector<KeyValueSpace::Record> written;
    std::vector<FeedRow> rows;
    for (int n = 0; n < c.records; ++n) {
      const std::string url =
          "https://feeds.example/" + std::to_string(n) + "/" + std::string(c.pathLength, 'p');
      if (n % 7 == 3) {
        written.emplace_back(keyOf(n), "not json");
        continue;
      }
      written.emplace_back(keyOf(n), encodeEntity(Entity{"", url}));
      rows.push_back({keyOf(n), url});
    }
    ASSERT_TRUE(space.PutMany(written));
    const auto blocks = blocksOf(WebPageBody(*h.registry, h.page));
    EXPECT_EQ(joined(blocks), wholePage(rows)) << c.records;
    for (const std::string& block : blocks) {
      EXPECT_LT(block.size(), WebPageBody::kBlockBytes + 2 * c.pathLength + 200) << c.records;
    }
  }
}

// Each block reads the registry anew: a record written behind the rows already sent is not
// shown, one ahead of them is, and none appears twice.
TEST(WebPageBody, RecordsWrittenMeanwhileAppearAtMostOnce) {
  bridge_test::WebParts h;
  auto& space = *h.store.Space("").value();
  const std::string longPath(2000, 'p');
  std::vector<KeyValueSpace::Record> written;
  std::vector<FeedRow> rows;
  for (int n = 0; n < 200; n += 2) {
    const std::string url = "https://feeds.example/" + std::to_string(n) + "/" + longPath;
    written.emplace_back(keyOf(n), encodeEntity(Entity{"", url}));
    rows.push_back({keyOf(n), url});
  }
  ASSERT_TRUE(space.PutMany(written));
  WebPageBody body(*h.registry, h.page);
  std::string page;
  ASSERT_TRUE(body(page));
  const std::string early = keyOf(1), late = keyOf(199);
  ASSERT_TRUE(h.registry->Set(early, encodeEntity(Entity{"", "https://early/"})));
  ASSERT_TRUE(h.registry->Set(late, encodeEntity(Entity{"", "https://late/"})));
  for (bool more = true; more;) more = body(page);
  rows.push_back({late, "https://late/"});
  EXPECT_EQ(page, wholePage(rows));
}

}  // namespace
}  // namespace bridge
