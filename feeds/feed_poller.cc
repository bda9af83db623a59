#include "feeds/feed_poller.h"

#include <fmt/format.h>

#include "feeds/feed_reader.h"

namespace feeds {
namespace {

constexpr long kNotModified = 304;

// Both validators are replaced together as soon as the answer names one, so an old ETag is not
// paired with a new Last-Modified. When it names neither, `sent` is the fallback.
Validators nextValidators(const HttpResponse& response, const Validators& sent) {
  Validators next;
  next.etag = std::string(response.Header("ETag"));
  next.lastModified = std::string(response.Header("Last-Modified"));
  if (next.etag.empty() && next.lastModified.empty()) return sent;
  return next;
}

// Hub and topic are filled separately, so one may come from a Link header and the other from the
// document.
HubLinks mergeLinks(const HttpResponse& response, const HubLinks& inDocument) {
  HubLinks links;
  for (std::string_view value : response.HeaderValues("Link")) {
    const HubLinks found = readLinkHeader(value);
    if (links.hub.empty()) links.hub = found.hub;
    if (links.topic.empty()) links.topic = found.topic;
  }
  if (links.hub.empty()) links.hub = inDocument.hub;
  if (links.topic.empty()) links.topic = inDocument.topic;
  return links;
}

}  // namespace

FeedPoller::FeedPoller(ConditionalFetcher& client, FeedCache& cache, FeedReading reading)
    : client_(client), cache_(cache), reading_(reading) {}

nostr::Result<std::shared_ptr<const Feed>> FeedPoller::ReadPushed(std::string_view body,
                                                                  const FeedReading& reading) {
  auto feed = readFeed(body, reading.dates);
  if (!feed) return std::unexpected(feed.error());
  // Only what notes read stays; the cache and the scheduler should not hold the rest.
  dropUnreadContents(*feed, reading);
  return std::make_shared<const Feed>(std::move(*feed));
}

PollResult FeedPoller::Poll(const std::string& url, const Validators& validators, int64_t now) {
  PollResult result;
  result.validators = validators;
  auto response = client_.GetIfChanged(url, validators);
  if (!response) {
    result.error = response.error().message();
    return result;
  }
  result.status = response->status;
  result.address = response->primaryAddress;
  result.http = readHttpHints(*response, now);
  if (response->status == kNotModified) {
    result.outcome = PollOutcome::kNotModified;
    result.validators = nextValidators(*response, validators);
    // Unchanged: the cached copy, when there still is one, lives on.
    if (auto kept = cache_.Lookup(url)) cache_.Store(url, std::move(kept));
    return result;
  }
  if (response->status < 200 || response->status > 299) {
    result.error = fmt::format("http error: {}", response->status);
    return result;
  }
  auto feed = ReadPushed(response->body, reading_);
  if (!feed) {
    result.error = feed.error().message();
    return result;
  }
  result.outcome = PollOutcome::kChanged;
  result.validators = nextValidators(*response, Validators{});
  result.document = readDocumentHints(response->body);
  result.document.links = mergeLinks(*response, result.document.links);
  result.feed = std::move(*feed);
  cache_.Store(url, result.feed);
  return result;
}

}  // namespace feeds
