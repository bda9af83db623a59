#include "tests/support/live_feed_server.h"

#include <algorithm>

namespace tavrin_test {

std::string rssDocument(const LiveFeed& feed) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<rss version=\"2.0\" "
      "xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel><title>" +
      feed.title + "</title><link>http://example.com/</link><description>" + feed.description +
      "</description>" + feed.extraChannelXml;
  for (const LiveItem& item : feed.items) {
    xml += "<item><title>" + item.title + "</title>";
    if (!item.guid.empty()) xml += "<guid>" + item.guid + "</guid>";
    if (!item.link.empty()) xml += "<link>" + item.link + "</link>";
    if (!item.pubDate.empty()) xml += "<pubDate>" + item.pubDate + "</pubDate>";
    xml += "<description>about " + item.title + "</description>";
    if (!item.content.empty()) {
      xml += "<content:encoded xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">" +
             item.content + "</content:encoded>";
    }
    xml += "</item>";
  }
  return xml + "</channel></rss>\n";
}

LiveFeedServer::LiveFeedServer(const std::string& address) : http_(address) {}

// Handlers held in answer() must return first; otherwise the HTTP server would wait for their
// threads without end when it is destroyed.
LiveFeedServer::~LiveFeedServer() { Release(); }

std::string LiveFeedServer::Publish(const std::string& path, const LiveFeed& feed,
                                    std::vector<std::pair<std::string, std::string>> extraHeaders) {
  std::string body = rssDocument(feed);
  {
    std::lock_guard lock(mu_);
    // Counted across all paths, so even publishing the same feed again gives a new ETag and date,
    // and older validators stop matching.
    const int version = ++versions_;
    Version& served = served_[path];
    served.body = body;
    served.etag = "\"v" + std::to_string(version) + "\"";
    // A distinct second per version; the exact date does not matter.
    served.lastModified = "Mon, 21 Dec 2026 10:" + std::to_string(10 + version / 60) + ":" +
                          (version % 60 < 10 ? "0" : "") + std::to_string(version % 60) + " GMT";
    served.headers = std::move(extraHeaders);
    served.failStatus = 0;
  }
  // Installed after the state is stored, so the first request already finds it, and outside mu_,
  // since Handle takes the HTTP server's own lock.
  http_.Handle(path, [this, path](const FixtureRequest& request) { return answer(path, request); });
  return body;
}

void LiveFeedServer::Fail(const std::string& path, int status,
                          std::vector<std::pair<std::string, std::string>> headers) {
  {
    std::lock_guard lock(mu_);
    Version& served = served_[path];
    // Body and validators stay as they were, but the headers are replaced. The path keeps failing
    // until the next Publish resets this to 0.
    served.failStatus = status;
    served.headers = std::move(headers);
  }
  http_.Handle(path, [this, path](const FixtureRequest& request) { return answer(path, request); });
}

void LiveFeedServer::Hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void LiveFeedServer::Release() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
  }
  released_.notify_all();
}

FixtureResponse LiveFeedServer::answer(const std::string& path, const FixtureRequest& request) {
  std::unique_lock lock(mu_);
  // The reference stays valid across the wait below: map entries do not move when others are
  // added, and none is erased.
  Counts& counts = counts_[path];
  ++counts.requests;
  // Recorded before the wait, so a test can look at the validators of a request that is still
  // held.
  counts.lastValidators = {request.Header("If-None-Match"), request.Header("If-Modified-Since")};
  mostInFlight_ = std::max(mostInFlight_, ++inFlight_);
  released_.wait(lock, [this] { return !holding_; });
  --inFlight_;
  // Looked up after the wait, so a held request gets what was published in the meantime.
  const Version& served = served_[path];
  FixtureResponse response;
  response.headers = served.headers;
  if (served.failStatus != 0) {
    response.status = served.failStatus;
    response.reason = "Failing";
    return response;
  }
  response.headers.emplace_back("ETag", served.etag);
  response.headers.emplace_back("Last-Modified", served.lastModified);
  // The date counts only when no ETag was sent: an outdated ETag gets the full feed even if the
  // date matches. Dates are compared as plain text, not as times.
  if (request.Header("If-None-Match") == served.etag ||
      (request.Header("If-None-Match").empty() &&
       request.Header("If-Modified-Since") == served.lastModified)) {
    ++counts.notModified;
    response.status = 304;
    response.reason = "Not Modified";
    return response;
  }
  ++counts.full;
  response.headers.emplace_back("Content-Type", "application/rss+xml");
  response.body = served.body;
  return response;
}

// Reaches the same server under a second host name, for clients that treat hosts separately.
std::string LiveFeedServer::UrlAsLocalhost(const std::string& path) const {
  return "http://localhost:" + std::to_string(http_.port()) + path;
}

int LiveFeedServer::FullAnswers(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second.full;
}

int LiveFeedServer::NotModifiedAnswers(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second.notModified;
}

// Includes held and failed requests, so it can exceed the sum of full and not-modified answers.
int LiveFeedServer::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second.requests;
}

int LiveFeedServer::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

int LiveFeedServer::MostInFlight() const {
  std::lock_guard lock(mu_);
  return mostInFlight_;
}

std::pair<std::string, std::string> LiveFeedServer::LastValidatorsSent(
    const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? std::pair<std::string, std::string>{} : it->second.lastValidators;
}

}  // namespace tavrin_test
