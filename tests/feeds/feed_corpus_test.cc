// Real-world feed documents read end to end: the collection gathered from public feed parser
// test suites in ../shared/feeds when it is beside the clone, else a small corpus of our own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "feeds/feed_reader.h"

namespace feeds {
namespace {

namespace fs = std::filesystem;

// What one document must give. The name is a path relative to the corpus root, and a null first
// item title leaves that title unchecked.
struct ReadCase {
  const char* name;
  const char* title;
  size_t items;
  const char* first_item_title;
};

// A corpus with its expectations. The keys of expectedFailures must be spelled as
// corpusDocuments() returns them: relative to the root, with forward slashes.
struct Corpus {
  fs::path root;
  // Documents that must not read as feeds, each with the reason.
  std::map<std::string, std::string> expectedFailures;
  std::vector<ReadCase> cases;
};

// Some titles are split into adjacent literals because a hex escape takes in every hex digit that
// follows. In "\xC3\xAD" "cias" the c would otherwise become part of the escape.
Corpus sharedCorpus() {
  return {
      fs::path(TAVRIN_SHARED_DIR) / "feeds",
      {
          {"feed-rs/fixture/atom/atom_entry_1.xml",
           "an Atom entry document: its root is entry, not feed"},
          {"feed-rs/fixture/rss2/rss_2.0_invalid_1.xml",
           "truncated inside the channel: the XML is malformed after the root"},
          {"feed-rs/fixture/xml/xml_sample_1.xml", "plain XML (a book catalog), no feed root"},
          {"feed-rs/fixture/xml/xml_sample_2.xml", "plain XML (a book catalog), no feed root"},
          {"rss-parser/input/unrecognized.rss", "an HTML \"Document Moved\" page"},
      },
      {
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
          {"feed-rs/fixture/jsonfeed/jsonfeed_spec_1.json", "JSON Feed", 1,
           "Announcing JSON Feed"},
      },
  };
}

// These documents have their own expectations, so the same tests run unchanged on either corpus.
// The "\xBC" "cken" split has the same reason as above.
Corpus ownCorpus() {
  return {
      fs::path(TAVRIN_FIXTURES_DIR) / "corpus",
      {
          {"atom_entry_document.xml", "an Atom entry document: its root is entry, not feed"},
          {"moved_page.html", "an HTML \"Document Moved\" page"},
      },
      {
          {"podcast_rss2.xml", "Harbour Talk", 2, "Episode 3: Tides & Times"},
          {"blog_atom.xml", "Field Notes", 1, "Moss & lichen"},
          {"news_rss1_latin1.xml", "Nachrichten aus M\xC3\xBCnchen", 1,
           "Gr\xC3\xBCne Br\xC3\xBC"
           "cken f\xC3\xBCr alle"},
          {"journal.json", "Pocket Journal", 2, "Second page"},
          {"weather_rss091.xml", "Valley Weather", 1, "Rain by noon"},
      },
  };
}

// The shared collection when it is there; the output says which one ran.
const Corpus& corpus() {
  // A function-local static is initialized once, so the choice is made and printed once and every
  // test sees the same corpus. The returned reference stays valid for the rest of the run.
  static const Corpus chosen = [] {
    Corpus shared = sharedCorpus();
    // Only the presence of the directory decides. An empty shared directory is still chosen, and
    // the check for an empty document list then fails rather than falling back.
    Corpus c = fs::is_directory(shared.root) ? std::move(shared) : ownCorpus();
    std::cout << "feed corpus: " << c.root.lexically_normal().string() << "\n";
    return c;
  }();
  return chosen;
}

// Reads the raw bytes in binary mode, so that the reader under test deals with encodings such as
// Latin-1 itself. A file that cannot be opened gives an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Lists each regular file below the root, apart from licence and housekeeping files, which are not
// feeds. A missing root gives an empty list instead of the exception the directory iterator would
// throw.
std::vector<std::string> corpusDocuments() {
  const fs::path& root = corpus().root;
  std::vector<std::string> documents;
  if (!fs::is_directory(root)) return documents;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (name.starts_with("LICENSE") || name == "SOURCE_COMMIT.txt" || name == "README.md") {
      continue;
    }
    // generic_string() uses forward slashes on every platform, which the lookup in
    // expectedFailures relies on.
    documents.push_back(fs::relative(entry.path(), root).generic_string());
  }
  // Directory iteration has no fixed order; sorting makes runs and their failures repeatable.
  std::sort(documents.begin(), documents.end());
  return documents;
}

// Splits the corpus in two: a document listed as an expected failure must be refused, and any
// other must read and give a title or at least one item. A document added to the corpus is
// therefore covered without a table entry.
TEST(FeedCorpusTest, EveryDocumentReadsWithoutACrashAndFeedsYieldContent) {
  std::vector<std::string> documents = corpusDocuments();
  // Without this check an empty corpus would pass, since the loop below would have nothing to
  // test.
  ASSERT_FALSE(documents.empty()) << "no corpus at " << corpus().root;
  const auto& expectedFailures = corpus().expectedFailures;
  for (const auto& name : documents) {
    auto feed = readFeed(readFile(corpus().root / name));
    auto expected_failure = expectedFailures.find(name);
    if (expected_failure != expectedFailures.end()) {
      EXPECT_FALSE(feed.has_value()) << name << " read although it is " << expected_failure->second;
      continue;
    }
    ASSERT_TRUE(feed.has_value()) << name << ": " << feed.error().message();
    EXPECT_TRUE(!feed->Title.empty() || !feed->Items.empty()) << name << " gave neither";
  }
}

// A misspelled or removed name in the table would never match a document, and its expectation
// would silently go untested. This test makes such an entry fail.
TEST(FeedCorpusTest, EveryExpectedFailureIsInTheCorpus) {
  std::vector<std::string> documents = corpusDocuments();
  for (const auto& [name, reason] : corpus().expectedFailures) {
    EXPECT_NE(std::find(documents.begin(), documents.end(), name), documents.end()) << name;
  }
}

// Reads chosen documents and compares their exact titles and item counts, which the broad test
// above does not do. The expected texts are UTF-8, also for the documents in another encoding.
TEST(FeedCorpusTest, RealDocumentsReadAsTheirAuthorsMeantThem) {
  for (const ReadCase& c : corpus().cases) {
    auto feed = readFeed(readFile(corpus().root / c.name));
    ASSERT_TRUE(feed.has_value()) << c.name << ": " << feed.error().message();
    EXPECT_EQ(feed->Title, c.title) << c.name;
    // Stops the test on a wrong count, so that Items[0] below is not reached with fewer items than
    // the table expects.
    ASSERT_EQ(feed->Items.size(), c.items) << c.name;
    if (c.first_item_title != nullptr) {
      EXPECT_EQ(feed->Items[0].Title, c.first_item_title) << c.name;
    }
  }
}

}  // namespace
}  // namespace feeds
