#pragma once
// Pieces shared by the fault tests that attack the real program over loopback: the binary under
// attack, the process's bounds, a gate that holds feed servers, a feed of many items, a REQ that
// lists one key many times, and counting a subscription's events.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "tests/bridge/tavrin_process.h"
#include "tests/framework/hostile_ws_client.h"
#include "tests/support/fixture_http_server.h"

namespace bridge_test {

// TAVRIN_COMPARE_BINARY, when set, names another build to attack instead, for its figures (an
// older build is expected to fail the checks).
inline const char* binaryUnderTest() {
  const char* other = std::getenv("TAVRIN_COMPARE_BINARY");
  return other != nullptr && *other != '\0' ? other : TAVRIN_BINARY;
}

// The attacks hold thousands of sockets at once.
inline void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Workers of the three pools, the I/O threads and the program's own, with room to spare; a
// program that gives each stalled task a thread of its own reaches hundreds.
inline std::size_t threadBound() {
  return 160 + 4 * std::max(1u, std::thread::hardware_concurrency());
}

// Holds the feed servers' answers while closed; bounded, so a failed test cannot hang.
class Gate {
 public:
  explicit Gate(bool open) : open_(open) {}
  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_;
};

// A dated RSS feed of `items` items, each with 200 bytes of description. Dated, so its events are
// signed once per download: the attacks measure the answer's bounds, not a signature per event.
inline tavrin_test::FixtureResponse rssWithItems(int items) {
  std::string rss =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Big</title>"
      "<link>http://127.0.0.1/</link><description>many items</description>"
      "<pubDate>Mon, 21 Dec 2026 08:00:00 GMT</pubDate>";
  for (int i = 0; i < items; ++i) {
    rss += "<item><title>Item " + std::to_string(i) + "</title><link>http://127.0.0.1/" +
           std::to_string(i) + "</link><pubDate>Mon, 21 Dec 2026 07:00:00 GMT</pubDate><description>" +
           std::string(200, 'x') + "</description></item>";
  }
  rss += "</channel></rss>";
  tavrin_test::FixtureResponse response;
  response.headers = {{"Content-Type", "application/rss+xml"}};
  response.body = std::move(rss);
  return response;
}

// ["REQ","many",{"authors":[key, key, ... `repeats` times]` + extra + `}].
inline std::string repeatedAuthors(const std::string& key, int repeats,
                                   const std::string& extra = "") {
  std::string req = R"(["REQ","many",{"authors":[)";
  for (int i = 0; i < repeats; ++i) req += (i ? ",\"" : "\"") + key + "\"";
  return req + "]" + extra + "}]";
}

// A REQ of `repeats` filters, each naming the one `key`: every filter is answered in full.
inline std::string repeatedFilters(const std::string& key, int repeats) {
  std::string req = R"(["REQ","many")";
  for (int i = 0; i < repeats; ++i) req += R"(,{"authors":[")" + key + R"("]})";
  return req + "]";
}

// Events up to EOSE; -1 when no EOSE came within `wait`.
inline int eventsUntilEose(tavrin_hostile::RawClient& ws, std::chrono::milliseconds wait) {
  int events = 0;
  const auto deadline = Clock::now() + wait;
  while (auto message = ws.ReadText(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    if (message->starts_with("[\"EOSE\"")) return events;
    if (message->starts_with("[\"EVENT\"")) ++events;
  }
  return -1;
}

// The public key in a /create answer ("url   : ...\npubkey: KEY").
inline std::string createdKey(const HttpAnswer& created) {
  return created.body.substr(created.body.find("pubkey: ") + 8);
}

}  // namespace bridge_test
