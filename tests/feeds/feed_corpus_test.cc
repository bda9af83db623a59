// Real-world feed documents collected by public feed parser test suites, read end to end.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "feeds/feed_reader.h"

namespace feeds {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(TAVRIN_SHARED_DIR) / "feeds";

// Documents that must not read as feeds, each with the reason.
const std::map<std::string, std::string> kExpectedFailures = {
    {"feed-rs/fixture/atom/atom_entry_1.xml",
     "an Atom entry document: its root is entry, not feed"},
    {"feed-rs/fixture/rss2/rss_2.0_invalid_1.xml",
     "truncated inside the channel: the XML is malformed after the root"},
    {"feed-rs/fixture/xml/xml_sample_1.xml", "plain XML (a book catalog), no feed root"},
    {"feed-rs/fixture/xml/xml_sample_2.xml", "plain XML (a book catalog), no feed root"},
    {"rss-parser/input/unrecognized.rss", "an HTML \"Document Moved\" page"},
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> corpusDocuments() {
  std::vector<std::string> documents;
  if (!fs::is_directory(kCorpus)) return documents;
  for (const auto& entry : fs::recursive_directory_iterator(kCorpus)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (name.starts_with("LICENSE") || name == "SOURCE_COMMIT.txt" || name == "README.md") {
      continue;
    }
    documents.push_back(fs::relative(entry.path(), kCorpus).generic_string());
  }
  std::sort(documents.begin(), documents.end());
  return documents;
}

TEST(FeedCorpusTest, EveryDocumentReadsWithoutACrashAndFeedsYieldContent) {
  std::vector<std::string> documents = corpusDocuments();
  ASSERT_FALSE(documents.empty()) << "no corpus at " << kCorpus;
  for (const auto& name : documents) {
    auto feed = readFeed(readFile(kCorpus / name));
    auto expected_failure = kExpectedFailures.find(name);
    if (expected_failure != kExpectedFailures.end()) {
      EXPECT_FALSE(feed.has_value()) << name << " read although it is " << expected_failure->second;
      continue;
    }
    ASSERT_TRUE(feed.has_value()) << name << ": " << feed.error().message();
    EXPECT_TRUE(!feed->Title.empty() || !feed->Items.empty()) << name << " gave neither";
  }
}

TEST(FeedCorpusTest, EveryExpectedFailureIsInTheCorpus) {
  std::vector<std::string> documents = corpusDocuments();
  for (const auto& [name, reason] : kExpectedFailures) {
    EXPECT_NE(std::find(documents.begin(), documents.end(), name), documents.end()) << name;
  }
}

TEST(FeedCorpusTest, RealDocumentsReadAsTheirAuthorsMeantThem) {
  struct Case {
    const char* name;
    const char* title;
    size_t items;
    const char* first_item_title;
  };
  const Case cases[] = {
      {"feed-rs/fixture/rss1/rss_1.0_iso8859.xml", "Golem.de", 1,
       "Digitalministerium: Neue Glasfaserf\xC3\xB6rderung mit Schnellkasse"},
      {"rss-parser/input/encoding.rss",
       "Jornal de Not\xC3\xAD"
       "cias - \xC3\x9Altimas Not\xC3\xAD"
       "cias",
       40, nullptr},
      {"feed-rs/fixture/rss1/rss_1.0_example_1.xml", "Feed title", 2,
       "\xE8\xA8\x98\xE4\xBA\x8B"
       "1\xE3\x81\xAE\xE3\x82\xBF\xE3\x82\xA4\xE3\x83\x88\xE3\x83\xAB"},
      {"rss-parser/input/giantbomb-podcast.rss", "Giant Bombcast", 730, nullptr},
      {"feed-rs/fixture/atom/atom_example_4.xml", "ebm-papst product news", 1,
       "Connection with future"},
      {"feed-rs/fixture/jsonfeed/jsonfeed_spec_1.json", "JSON Feed", 1, "Announcing JSON Feed"},
  };
  for (const auto& c : cases) {
    auto feed = readFeed(readFile(kCorpus / c.name));
    ASSERT_TRUE(feed.has_value()) << c.name << ": " << feed.error().message();
    EXPECT_EQ(feed->Title, c.title) << c.name;
    ASSERT_EQ(feed->Items.size(), c.items) << c.name;
    if (c.first_item_title != nullptr) {
      EXPECT_EQ(feed->Items[0].Title, c.first_item_title) << c.name;
    }
  }
}

}  // namespace
}  // namespace feeds
