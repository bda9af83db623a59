// Throughput of readFeed over real-world documents and over one large RSS document.
//
//   feed_reader_bench                       the Google Benchmark figures (MB/s per core)
//   feed_reader_bench --write_large_rss=F   writes the large RSS document to F and exits, so
//                                           that other parsers can read the same bytes
// The corpus folder is ../shared/feeds beside the repository, or $TAVRIN_FEED_CORPUS.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "feeds/feed_reader.h"

namespace {

namespace fs = std::filesystem;

// Times feeds::readFeed over documents held wholly in memory, so disk access stays outside the
// measured loop. The documents come either from a corpus folder, read in sorted path order, or
// from a generator that builds one large RSS text from a fixed seed. Each benchmark hands its list
// to readAll, which does the timing and reports bytes and document counts. The main function looks
// for the write flag first; without it, control passes to Google Benchmark.
fs::path corpusDir() {
  if (const char* dir = std::getenv("TAVRIN_FEED_CORPUS")) return dir;
  return fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "shared" / "feeds";
}

// Binary mode keeps the bytes as stored, since the parser must see the original encoding and line
// ends. A file that can't be opened yields an empty string, not an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The comparison is case-sensitive: "a.xml" matches, "a.XML" does not.
bool isXmlDocument(const fs::path& path) {
  std::string ext = path.extension().string();
  return ext == ".xml" || ext == ".rss" || ext == ".atom";
}

// The corpus documents; with `xml_only`, only the RSS and Atom ones (the formats every parser
// in the comparison reads).
std::vector<std::string> corpus(bool xml_only) {
  std::vector<fs::path> paths;
  // Passing an error code makes a missing folder give an empty range instead of an exception; the
  // list then stays empty and readAll reports that.
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(corpusDir(), error)) {
    const fs::path& path = entry.path();
    // A directory can also be named like a feed, so the extension alone is not enough.
    if (!entry.is_regular_file()) continue;
    if (isXmlDocument(path) || (!xml_only && path.extension() == ".json")) paths.push_back(path);
  }
  // Directory iteration has no specified order; sorting gives runs over the same folder the same
  // document sequence.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> documents;
  for (const auto& path : paths) documents.push_back(readFile(path));
  return documents;
}

// A deterministic blog-shaped RSS 2.0 document of about `target_bytes`: escaped HTML
// descriptions, CDATA contents, Dublin Core creators, categories and RFC 822 dates.
std::string largeRss(size_t target_bytes) {
  // The seed is fixed and the multiplication wraps modulo 2^64 by the rules of unsigned
  // arithmetic. Dropping the low 33 bits matters because the low bits of such a generator repeat
  // with short periods. The result lies in 0 to bound - 1, so bound must not be zero.
  uint64_t state = 0x2545F4914F6CDD1DULL;
  auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  // Several entries are multi-byte UTF-8, so the text is not pure ASCII. Words go unescaped into
  // both element text and CDATA, so a new entry must not contain "<", "&" or "]]>".
  static const char* const kWords[] = {"feed",
                                       "relay",
                                       "nostr",
                                       "update",
                                       "release",
                                       "garden",
                                       "kernel",
                                       "market",
                                       "review",
                                       "podcast",
                                       "weather",
                                       "city",
                                       "science",
                                       "river",
                                       "music",
                                       "travel",
                                       "caf\xC3\xA9",
                                       "na\xC3\xAFve",
                                       "\xE6\x97\xA5\xE6\x9C\xAC",
                                       "\xE2\x80\x94"};
  static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto words = [&](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      text += kWords[next(std::size(kWords))];
    }
    return text;
  };
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<rss version=\"2.0\" xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"\n"
      "     xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:atom=\"http://www.w3.org/2005/Atom\">\n"
      "<channel>\n"
      "  <title>A large example blog</title>\n"
      "  <atom:link href=\"https://blog.example/feed\" rel=\"self\" "
      "type=\"application/rss+xml\"/>\n"
      "  <link>https://blog.example/</link>\n"
      "  <description>Everything &amp; more</description>\n"
      "  <lastBuildDate>Mon, 21 Dec 2026 09:00:00 +0000</lastBuildDate>\n"
      "  <language>en-US</language>\n";
  // Size is checked only before an item is added, so the result passes the target by up to one
  // item plus the closing tags.
  for (int n = 1; doc.size() < target_bytes; ++n) {
    std::string slug = "post-" + std::to_string(n);
    doc += "  <item>\n    <title>" + words(6) + " &amp; " + words(2) + "</title>\n";
    doc += "    <link>https://blog.example/" + slug + "/</link>\n";
    doc += "    <dc:creator><![CDATA[" + words(2) + "]]></dc:creator>\n";
    // The ranges keep each date valid and its time fields two digits wide: days 1 to 28 exist in
    // every month, hours run from 10 to 23, minutes and seconds from 10 to 59. The weekday is
    // drawn independently of the date.
    doc += "    <pubDate>" + std::string(kDays[next(7)]) + ", " + std::to_string(1 + next(28)) +
           " " + kMonths[next(12)] + " " + std::to_string(2000 + next(27)) + " " +
           std::to_string(10 + next(14)) + ":" + std::to_string(10 + next(50)) + ":" +
           std::to_string(10 + next(50)) + " +0000</pubDate>\n";
    for (int c = 0; c < 3; ++c) doc += "    <category><![CDATA[" + words(1) + "]]></category>\n";
    doc += "    <guid isPermaLink=\"false\">https://blog.example/?p=" + std::to_string(n) +
           "</guid>\n";
    // Two layers of escaping: XML decoding turns "&lt;p&gt;" into "<p>" and "&amp;hellip;" into
    // "&hellip;", which is still an HTML reference, while "&#8230;" becomes its character at once.
    doc += "    <description>&lt;p&gt;" + words(40) + " &amp;hellip;&lt;/p&gt; &#8230; " +
           words(10) + "</description>\n";
    doc += "    <content:encoded><![CDATA[<p>" + words(60) +
           "</p>\n<p><a href=\"https://blog.example/" + slug + "/\">" + words(4) + "</a> " +
           words(50) + "</p>]]></content:encoded>\n";
    doc += "  </item>\n";
  }
  doc += "</channel>\n</rss>\n";
  return doc;
}

constexpr size_t kLargeRssBytes = 5 * 1024 * 1024;

// One iteration reads the whole list, so bytes processed are iterations times the summed sizes:
// two documents of 300 and 700 bytes over 10 iterations count as 10000. Destroying each parsed
// feed falls inside the timed loop too.
void readAll(benchmark::State& state, const std::vector<std::string>& documents) {
  int64_t bytes = 0;
  for (const auto& doc : documents) bytes += static_cast<int64_t>(doc.size());
  if (documents.empty()) {
    // The return has to follow, because SkipWithError only marks the run as failed and does not
    // leave the function.
    state.SkipWithError("no documents: set TAVRIN_FEED_CORPUS to the corpus folder");
    return;
  }
  for (auto _ : state) {
    for (const auto& doc : documents) {
      auto feed = feeds::readFeed(doc);
      benchmark::DoNotOptimize(feed);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["documents"] = static_cast<double>(documents.size());
}

void BM_ReadCorpusXml(benchmark::State& state) {
  // Google Benchmark may call this function several times while it settles on an iteration count;
  // the static list is loaded once and reused.
  static const std::vector<std::string> documents = corpus(true);
  readAll(state, documents);
}
BENCHMARK(BM_ReadCorpusXml)->Unit(benchmark::kMillisecond);

void BM_ReadCorpusAll(benchmark::State& state) {
  static const std::vector<std::string> documents = corpus(false);
  readAll(state, documents);
}
BENCHMARK(BM_ReadCorpusAll)->Unit(benchmark::kMillisecond);

void BM_ReadLargeRss(benchmark::State& state) {
  static const std::vector<std::string> documents = {largeRss(kLargeRssBytes)};
  readAll(state, documents);
}
BENCHMARK(BM_ReadLargeRss)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string flag = "--write_large_rss=";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // This rfind form is a prefix test. The flag is handled before Initialize because
    // ReportUnrecognizedArguments would otherwise reject it.
    if (arg.rfind(flag, 0) != 0) continue;
    std::ofstream out(arg.substr(flag.size()), std::ios::binary);
    out << largeRss(kLargeRssBytes);
    return out.good() ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
