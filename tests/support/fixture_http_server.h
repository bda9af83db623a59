#pragma once
// A local HTTP/1.1 server for tests: answers canned or computed responses on 127.0.0.1 (or another
// loopback address) at a port the system picks, records the requests it got, and can misbehave on
// purpose (delays, stalled bodies, huge announced bodies, gzip). One accept thread and one thread
// per connection; every public member is safe from any thread. The destructor stops promptly,
// even while responses are stalled.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_test {

struct FixtureRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target up to "?"
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (compared without regard to case), empty when absent.
  std::string Header(std::string_view name) const;
};

struct FixtureResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;                   // gzip the body and send Content-Encoding: gzip
  std::chrono::milliseconds delay{0};  // wait before answering
  bool stallBody = false;              // send headers and part of the body, then never finish
  // With stallBody or a huge body: the Content-Length to announce (0: the body's size). Without
  // stallBody, a length beyond the body's size is filled by repeating the body.
  std::size_t announcedLength = 0;
};

// A small RSS feed with the channel title `title` and one undated item.
FixtureResponse oneItemFeed(const std::string& title);

class FixtureHttpServer {
 public:
  // On `address`, a loopback IPv4 address ("127.0.0.2": a server apart from the others).
  explicit FixtureHttpServer(const std::string& address = "127.0.0.1");
  ~FixtureHttpServer();
  FixtureHttpServer(const FixtureHttpServer&) = delete;
  FixtureHttpServer& operator=(const FixtureHttpServer&) = delete;

  // Answers requests for `path` (without query) with `response`, replacing what was there.
  void Serve(const std::string& path, FixtureResponse response);
  // Answers requests for `path` with what `handler` returns; it runs on a connection thread.
  void Handle(const std::string& path,
              std::function<FixtureResponse(const FixtureRequest&)> handler);

  std::string Url(std::string_view pathAndQuery) const;  // "http://ADDRESS:PORT" + it
  int port() const;
  int RequestCount(const std::string& path) const;
  // TCP connections accepted so far (shows whether a client reuses its connections).
  int ConnectionCount() const;
  std::optional<FixtureRequest> LastRequest(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin_test
