#pragma once
// A feed server for live-update tests: serves RSS feeds that change when a test publishes a new
// version, with an ETag and a Last-Modified per version, answers conditional requests with
// 304, and counts full and 304 answers per path. It can answer with an error status and
// headers instead (429 with Retry-After), and can hold requests until released, to show how
// many are in flight at once. On 127.0.0.1 unless told another loopback address; every member
// is safe from any thread.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixture_http_server.h"

namespace tavrin_test {

struct LiveItem {
  std::string guid;
  std::string title;
  std::string link;
  std::string pubDate;  // RFC 822, "" for none
  std::string content;  // the item's content:encoded, "" for none
};

struct LiveFeed {
  std::string title = "Live feed";
  std::string description = "changes";
  std::vector<LiveItem> items;  // newest first, as feeds list them
  std::string extraChannelXml;  // e.g. <ttl>, <atom:link rel="hub">
};

// The RSS 2.0 document of `feed`.
std::string rssDocument(const LiveFeed& feed);

class LiveFeedServer {
 public:
  // On `address`, as FixtureHttpServer.
  explicit LiveFeedServer(const std::string& address = "127.0.0.1");
  ~LiveFeedServer();

  // Serves `feed` at `path` as a new version (new validators). Returns the document.
  std::string Publish(const std::string& path, const LiveFeed& feed,
                      std::vector<std::pair<std::string, std::string>> extraHeaders = {});
  // Answers `path` with `status` and `headers` until the next Publish.
  void Fail(const std::string& path, int status,
            std::vector<std::pair<std::string, std::string>> headers = {});
  // While held, requests wait in the server until Release.
  void Hold();
  void Release();

  std::string Url(const std::string& path) const { return http_.Url(path); }
  // With "localhost" as the host name: the same server seen as another host.
  std::string UrlAsLocalhost(const std::string& path) const;
  int FullAnswers(const std::string& path) const;
  int NotModifiedAnswers(const std::string& path) const;
  int Requests(const std::string& path) const;
  int InFlight() const;
  int MostInFlight() const;
  // The conditional headers of the last request for `path`.
  std::pair<std::string, std::string> LastValidatorsSent(const std::string& path) const;

 private:
  struct Version {
    std::string body;
    std::string etag;
    std::string lastModified;
    std::vector<std::pair<std::string, std::string>> headers;
    int failStatus = 0;
  };
  struct Counts {
    int full = 0;
    int notModified = 0;
    int requests = 0;
    std::pair<std::string, std::string> lastValidators;
  };
  FixtureResponse answer(const std::string& path, const FixtureRequest& request);

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool holding_ = false;
  int inFlight_ = 0;
  int mostInFlight_ = 0;
  int versions_ = 0;
  std::map<std::string, Version> served_;
  std::map<std::string, Counts> counts_;
  FixtureHttpServer http_;  // last: stopped first, while the rest is still there
};

}  // namespace tavrin_test
