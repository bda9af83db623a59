#pragma once
// What a feed document and its HTTP answer say about how to follow it: how often it expects to
// be read (RSS ttl, the syndication module's update period and frequency, Cache-Control
// max-age, Expires, Retry-After) and where its WebSub hub is (rel="hub" and rel="self" links in
// the document or in the Link header). Stateless functions over the caller's bytes; safe from
// any thread. Anything malformed is simply no hint; a number past the longest wait
// (nostr/bounded_count.h), however large, reads as that wait.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "feeds/http_fetcher.h"

namespace feeds {

struct HubLinks {
  std::string hub;    // the first hub named, "" when none
  std::string topic;  // the rel="self" URL, "" when none
  friend bool operator==(const HubLinks&, const HubLinks&) = default;
};

struct DocumentHints {
  // RSS ttl (minutes), else the syndication module's period divided by its frequency.
  std::optional<std::chrono::seconds> updateInterval;
  HubLinks links;
};

// Reads the channel or feed level of an RSS or Atom document up to its first item or entry.
DocumentHints readDocumentHints(std::string_view document);

// The hub and self links of a Link header value (`<url>; rel="hub", <url>; rel=self`).
HubLinks readLinkHeader(std::string_view value);

struct HttpHints {
  // How long the answer may be reused: Cache-Control max-age, else Expires minus Date.
  std::optional<std::chrono::seconds> freshFor;
  // Retry-After, as delta seconds or as an HTTP date (relative to Date, else to `now`).
  std::optional<std::chrono::seconds> retryAfter;
};

// `now` stands in for a missing Date header, as seconds since the Unix epoch.
HttpHints readHttpHints(const HttpResponse& response, int64_t now);

}  // namespace feeds
