// Throughput of turning feed items into events: tag stripping alone, the whole note (title,
// stripped description, cut, link) and the profile. Single-threaded, so the figures are per
// core; bytes are those of the feed texts given.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "feeds/event_conversion.h"
#include "feeds/tag_stripper.h"

namespace {

// A description as blogs write them: paragraphs, links with attributes, an image, inline
// formatting, character references, a comment and a script.
std::string typicalDescription() {
  const std::string paragraph =
      "<p>The <a href=\"https://example.com/posts/2024/some-article?utm_source=rss&amp;x=1\" "
      "title='Read &gt; more'>latest release</a> brings <strong>faster</strong> builds, "
      "<em>smaller</em> binaries and a caf\xC3\xA9-grade API &mdash; see the notes.</p>\n"
      "<img src=\"https://cdn.example.com/img/hero.png\" alt=\"hero\" width=\"640\" />\n";
  std::string html = "<div class=\"entry\"><!-- generated -->\n";
  for (int i = 0; i < 12; ++i) html += paragraph;
  html += "<script type=\"text/javascript\">track('<p>view</p>');</script></div>";
  return html;
}

std::string plainDescription() {
  std::string text;
  while (text.size() < 4096) text += "Plain text without markup, as many feeds send it. ";
  return text;
}

void stripBench(benchmark::State& state, const std::string& html) {
  for (auto _ : state) {
    std::string text = feeds::stripTags(html);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
}

void BM_StripTagsMarkup(benchmark::State& state) { stripBench(state, typicalDescription()); }
BENCHMARK(BM_StripTagsMarkup);

void BM_StripTagsPlainText(benchmark::State& state) { stripBench(state, plainDescription()); }
BENCHMARK(BM_StripTagsPlainText);

void noteBench(benchmark::State& state, std::string description) {
  const feeds::FeedItem item{.Title = "Release 2.0 is out",
                             .Description = std::move(description),
                             .Link = "https://example.com/posts/2024/some-article",
                             .PublishedAt = nostr::Timestamp::FromUnix(1700000000)};
  const std::string pubkey(64, 'a');
  for (auto _ : state) {
    nostr::Event note = feeds::itemToTextNote(pubkey, item);
    benchmark::DoNotOptimize(note.content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(item.Description.size()));
}

void BM_ItemToTextNote(benchmark::State& state) { noteBench(state, typicalDescription()); }
BENCHMARK(BM_ItemToTextNote);

// A whole article in the description, as many RSS feeds send it: only its start is read.
void BM_ItemToTextNoteFullArticle(benchmark::State& state) {
  std::string article;
  while (article.size() < 64 * 1024) article += typicalDescription();
  noteBench(state, std::move(article));
}
BENCHMARK(BM_ItemToTextNoteFullArticle);

void BM_FeedToSetMetadata(benchmark::State& state) {
  const feeds::Feed feed{.Title = "Example & Co <blog>",
                         .Description = plainDescription().substr(0, 300),
                         .Link = "https://example.com/",
                         .Image = feeds::FeedImage{"https://cdn.example.com/logo.png"}};
  const std::string pubkey(64, 'a');
  for (auto _ : state) {
    nostr::Event profile = feeds::feedToSetMetadata(pubkey, feed);
    benchmark::DoNotOptimize(profile.content.data());
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations()) *
      static_cast<int64_t>(feed.Title.size() + feed.Description.size() + feed.Link.size()));
}
BENCHMARK(BM_FeedToSetMetadata);

}  // namespace

BENCHMARK_MAIN();
