/*
 * A request goes through the cache first and then through downloads_, which runs downloadAndCache
 * for the URL. That looks in the cache again, fetches and reads the document, strips it, stores it
 * and returns the same shared object it stored. Errors from the client, the status check and the
 * reader pass back to the caller unchanged and skip the store.
 */
#include "feeds/feed_parser.h"

#include <array>
#include <string_view>
#include <utility>

#include "feeds/feed_reader.h"
#include "fmt/format.h"

namespace feeds {
namespace {

struct StatusText {
  long code;
  std::string_view text;
};

// HTTP/2 answers carry no reason phrase; these stand in for it so the error still reads
// "http error: 404 Not Found".
constexpr std::array<StatusText, 32> kStatusTexts = {{
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {418, "I'm a teapot"},
    {429, "Too Many Requests"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
}};

// The server's own reason phrase wins, and the table is searched just when it is empty. A code in
// neither place gives the bare number, as in "599".
std::string statusLine(const HttpResponse& response) {
  std::string_view reason = response.reason;
  if (reason.empty()) {
    for (const StatusText& known : kStatusTexts) {
      if (known.code == response.status) reason = known.text;
    }
  }
  if (reason.empty()) return fmt::format("{}", response.status);
  return fmt::format("{} {}", response.status, reason);
}

}  // namespace

FeedParser::FeedParser(HttpFetcher& client, FeedCache& cache, FeedReading reading)
    : client_(client), cache_(cache), reading_(reading) {}

nostr::Result<std::shared_ptr<const Feed>> FeedParser::parseFeed(const std::string& url) {
  if (auto cached = cache_.Lookup(url)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    return cached;
  }
  // Counted before joining a download, so callers that wait for someone else's download count as
  // misses too, as does one that finds the feed at the second lookup.
  misses_.fetch_add(1, std::memory_order_relaxed);
  return downloads_.Do(url, [this, &url] { return downloadAndCache(url); });
}

nostr::Result<std::shared_ptr<const Feed>> FeedParser::downloadAndCache(const std::string& url) {
  // A download that ended just before this call began has filled the cache.
  if (auto cached = cache_.Lookup(url)) return cached;
  auto feed = download(url);
  if (!feed) return std::unexpected(feed.error());
  // Only a note without a description reads its item's content; the cache holds no other.
  dropUnreadContents(*feed, reading_);
  // Stripping has to be finished by now: from here the feed is const and shared between the cache
  // and its callers.
  auto shared = std::make_shared<const Feed>(std::move(*feed));
  // Storing before the shared download ends lets a caller that arrives just after it find the feed
  // in the cache instead of fetching it again.
  cache_.Store(url, shared);
  return shared;
}

nostr::Result<Feed> FeedParser::download(const std::string& url) {
  auto response = client_.Get(url);
  if (!response) return std::unexpected(response.error());
  // Redirect codes and 304 that reach this point are errors as well, and their bodies are not
  // read.
  if (response->status < 200 || response->status > 299) {
    return nostr::Fail("http error: " + statusLine(*response));
  }
  return readFeed(response->body, reading_.dates);
}

}  // namespace feeds
