// /metrics and /healthz of the real program: the counters move with the traffic, and the
// scrape passes promtool's checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "bridge/core/feed_keys.h"
#include "nostr/event.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/fixture_http_server.h"

namespace bridge {
namespace {

using bridge_test::httpGet;

// Sample name with labels, as written, to value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// promtool's verdict on `text`: its exit status and what it printed.
std::pair<int, std::string> promtoolCheck(const std::string& text, const std::string& dir) {
  const std::string input = dir + "/scrape.txt";
  std::ofstream(input) << text;
  FILE* pipe = popen(("promtool check metrics < " + input + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  return {WEXITSTATUS(status), output};
}

TEST(Metrics, CountTheTrafficAndPassPromtool) {
  tavrin_test::FixtureHttpServer feeds;
  feeds.Serve("/feed.xml",
              {200,
               "OK",
               {{"Content-Type", "application/rss+xml"}},
               "<rss version=\"2.0\"><channel><title>T</title><item><title>a</title>"
               "<link>https://x.example/a</link></item><item><title>b</title>"
               "<link>https://x.example/b</link></item></channel></rss>"});
  bridge_test::TempDir dir;
  bridge_test::TavrinProcess tavrin(
      dir.path().string(),
      {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", "m"}, bridge_test::kFetchLoopback});
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();

  auto health = httpGet(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  const std::string url = feeds.Url("/feed.xml");
  ASSERT_EQ(httpGet(port, "/create?url=" + url).status, 200);
  const std::string pubkey = *nostr::publicKeyOf(privateKeyFromFeed("m", url));
  bridge_test::WsClient ws(port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.SendText("[\"REQ\",\"s\",{\"authors\":[\"" + pubkey + "\"]}]"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ws.ReadText());  // profile, two notes, EOSE
  ASSERT_TRUE(ws.SendText("[\"NOPE\",\"x\"]"));

  std::map<std::string, double> values;
  // The subscription is registered after its EOSE; wait for it, boundedly.
  for (int i = 0; i < 100; ++i) {
    values = samples(httpGet(port, "/metrics").body);
    if (values["tavrin_subscriptions"] == 1 && values["tavrin_messages_received_total{type=\"other\"}"] == 1) break;
    usleep(20'000);
  }
  const std::pair<const char*, double> expected[] = {
      {"tavrin_connections_open", 1},
      {"tavrin_subscriptions", 1},
      {"tavrin_messages_received_total{type=\"REQ\"}", 1},
      {"tavrin_messages_received_total{type=\"other\"}", 1},
      {"tavrin_messages_sent_total{type=\"EVENT\"}", 3},
      {"tavrin_messages_sent_total{type=\"EOSE\"}", 1},
      {"tavrin_events_sent_total", 3},
      {"tavrin_req_eose_seconds_count", 1},
      {"tavrin_registered_feeds", 1},
      {"tavrin_feed_downloads_total{outcome=\"ok\"}", 1},
      {"tavrin_feed_download_seconds_count", 1},
      {"tavrin_feed_cache_misses_total", 1},  // registration downloads, the REQ hits the cache
      {"tavrin_feed_cache_hits_total", 1},
      {"tavrin_signatures_made_total", 3},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(values[name], value) << name;
  EXPECT_GE(values["tavrin_worker_threads"], 1);
  EXPECT_GE(values["tavrin_worker_queue_wait_seconds_count"], 1);

  auto scrape = httpGet(port, "/metrics");
  EXPECT_EQ(scrape.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  auto [status, output] = promtoolCheck(scrape.body, dir.path().string());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

TEST(Metrics, RegistrationsRequestsRefusalsBuildAndProcess) {
  tavrin_test::FixtureHttpServer feeds;
  feeds.Serve("/feed.xml", {200,
                            "OK",
                            {{"Content-Type", "application/rss+xml"}},
                            "<rss version=\"2.0\"><channel><title>T</title><item><title>a</title>"
                            "<link>https://x.example/a</link></item></channel></rss>"});
  feeds.Serve("/broken.xml", {200, "OK", {{"Content-Type", "application/rss+xml"}}, "<rss><chan"});
  feeds.Serve("/page.html", {200, "OK", {{"Content-Type", "text/html"}}, "<p>no feed here</p>"});
  bridge_test::TempDir dir;
  bridge_test::TavrinProcess tavrin(dir.path().string(), {{"HOST", "127.0.0.1"},
                                                          {"PORT", "0"},
                                                          {"SECRET", "m"},
                                                          {"FETCH_ADDRESSES", "any"},
                                                          {"MAX_CONNECTIONS", "2"},
                                                          {"MAX_CONNECTIONS_PER_ADDRESS", "1"},
                                                          {"REGISTRATIONS_PER_MINUTE", "5"}});
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();

  // Five registrations within the budget, one beyond it.
  EXPECT_EQ(httpGet(port, "/create?url=" + feeds.Url("/feed.xml")).status, 200);
  EXPECT_EQ(httpGet(port, "/create?url=" + feeds.Url("/feed.xml")).status, 200);
  EXPECT_EQ(httpGet(port, "/create?url=" + feeds.Url("/page.html")).status, 400);
  EXPECT_EQ(httpGet(port, "/create?url=" + feeds.Url("/broken.xml")).status, 400);
  EXPECT_EQ(httpGet(port, "/create?url=https://x.example/" + std::string(9000, 'a')).status, 400);
  EXPECT_EQ(httpGet(port, "/create?url=" + feeds.Url("/feed.xml")).status, 429);
  // Routes by their template: a key in the path, a path that is cleaned, one that matches none.
  const std::string pubkey = *nostr::publicKeyOf(privateKeyFromFeed("m", feeds.Url("/feed.xml")));
  EXPECT_EQ(httpGet(port, "/api/feeds/" + pubkey).status, 200);
  EXPECT_EQ(httpGet(port, "/api/feeds/" + std::string(64, 'f')).status, 404);
  EXPECT_EQ(httpGet(port, "//healthz").status, 301);
  EXPECT_EQ(httpGet(port, "/no/such/" + pubkey).status, 404);
  // Upgrades beyond the address's bound and beyond the total.
  bridge_test::WsClient first(port);
  ASSERT_TRUE(first.open());
  bridge_test::WsClient sameAddress(port);
  EXPECT_EQ(sameAddress.status(), "HTTP/1.1 429 Too Many Requests");
  bridge_test::WsClient second(port, "127.0.0.2");
  ASSERT_TRUE(second.open());
  bridge_test::WsClient overTotal(port, "127.0.0.3");
  EXPECT_EQ(overTotal.status(), "HTTP/1.1 503 Service Unavailable");

  const auto scraped = std::chrono::system_clock::now();
  const std::string text = httpGet(port, "/metrics").body;
  std::map<std::string, double> values = samples(text);
  const std::pair<std::string, double> expected[] = {
      {"tavrin_registrations_total{outcome=\"created\"}", 1},
      {"tavrin_registrations_total{outcome=\"exists\"}", 1},
      {"tavrin_registrations_total{outcome=\"no_feed\"}", 1},
      {"tavrin_registrations_total{outcome=\"bad_feed\"}", 1},
      {"tavrin_registrations_total{outcome=\"refused\"}", 1},
      {"tavrin_registrations_total{outcome=\"rate_limited\"}", 1},
      {"tavrin_registrations_total{outcome=\"failed\"}", 0},
      {"tavrin_http_requests_total{route=\"/create\",status=\"200\"}", 2},
      {"tavrin_http_requests_total{route=\"/create\",status=\"400\"}", 3},
      {"tavrin_http_requests_total{route=\"/create\",status=\"429\"}", 1},
      {"tavrin_http_requests_total{route=\"/api/feeds/{key}\",status=\"200\"}", 1},
      {"tavrin_http_requests_total{route=\"/api/feeds/{key}\",status=\"404\"}", 1},
      {"tavrin_http_requests_total{route=\"(redirect)\",status=\"301\"}", 1},
      {"tavrin_http_requests_total{route=\"(none)\",status=\"404\"}", 1},
      {"tavrin_connections_refused_total{reason=\"per_address\"}", 1},
      {"tavrin_connections_refused_total{reason=\"total_limit\"}", 1},
      {"tavrin_connections_refused_total{reason=\"blocked\"}", 0},
      {"tavrin_build_info{version=\"1.0\"}", 1},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(values.contains(name)) << name << "\n" << text;
    EXPECT_EQ(values[name], value) << name;
  }
  // No raw path ever becomes a label value.
  EXPECT_EQ(text.find(pubkey), std::string::npos);
  EXPECT_EQ(text.find("/no/such"), std::string::npos);

  const double now = std::chrono::duration<double>(scraped.time_since_epoch()).count();
  EXPECT_TRUE(values.contains("process_cpu_seconds_total"));
  EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
  EXPECT_GE(values["process_open_fds"], 5);  // the listener, stderr, two WebSockets, LMDB
  EXPECT_GT(values["process_max_fds"], values["process_open_fds"]);
  EXPECT_GT(values["process_start_time_seconds"], now - 120);
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  EXPECT_GE(values["process_threads"], 2);
  auto [status, output] = promtoolCheck(text, dir.path().string());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace bridge
