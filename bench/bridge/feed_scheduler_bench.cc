// Live updates under load. Prints:
//  1. 10,000 registered feeds with an open subscription, polled as fast as the policy allows
//     (POLL_MIN = POLL_MAX = 1 s) from a local feed server in a child process: polls per second,
//     polls per CPU-second of the relay's process and CPU per poll, once with every answer a
//     304 and once with every feed changed (a new item per request: parse, sign, put); and the
//     memory each scheduled feed costs.
//  2. The time from a hub's push to the EVENT at a subscribed client, through the real program
//     (argv[1], by default the tavrin of the same build) with UPDATES=live and a WebSub hub of our
//     own: p50, p99, max over 300 pushes.
// Usage: feed_scheduler_bench [path/to/tavrin] [feeds] [seconds]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/app/feed_relay.h"
#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "bridge/state/key_value_store.h"
#include "bridge/state/lmdb_store.h"
#include "feeds/conditional_fetcher.h"
#include "feeds/curl_fetcher.h"
#include "feeds/feed_cache.h"
#include "feeds/feed_parser.h"
#include "feeds/feed_poller.h"
#include "nostr/event.h"
#include "nostr/text.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/http_call.h"
#include "tests/support/live_feed_server.h"
#include "tests/support/websub_hub.h"
#include "tests/support/ws_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kSecret[] = "bench secret";

// User plus system time of the whole process, all threads together. The feed server of part 1 runs
// in a forked child, so its time stays out of this sum.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident memory as the kernel reports it. The 6 skips "VmRSS:", and atol passes over the padding
// and stops at the unit. Gives 0 if the line is not found.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Ten undated items, newest first, with guids counting down from `version`. Version 10 holds 10 to
// 1 and version 11 holds 11 to 2, so one step up brings exactly one new guid and drops the oldest.
std::string document(int path, int version) {
  std::string xml = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Feed " +
                    std::to_string(path) +
                    "</title><link>http://example.com/</link>"
                    "<description>d</description>";
  for (int i = version; i > version - 10; --i) {
    xml += "<item><guid>" + std::to_string(i) + "</guid><title>Item " + std::to_string(i) +
           "</title><description>Text of item " + std::to_string(i) + "</description></item>";
  }
  return xml + "</channel></rss>";
}

// The feed server of part 1, in a child process so that its CPU is not the relay's. Writes its
// port to `out` and serves until killed.
[[noreturn]] void serveFeeds(int feeds, bool changing, int out) {
  tavrin_test::FixtureHttpServer server;
  // Sized once and never grown: atomics cannot be moved, and the handlers keep a reference to this
  // vector. It outlives them because the function does not return.
  std::vector<std::atomic<int>> versions(feeds);
  for (int i = 0; i < feeds; ++i) {
    versions[i] = 10;
    server.Handle("/f" + std::to_string(i),
                  [&versions, i, changing](const tavrin_test::FixtureRequest& request) {
                    // When changing, the version goes up before the ETag is compared, so a client
                    // that got "11" last time meets "12" and receives a full document. Otherwise
                    // the tag stays "10", and a request that sends it back gets the 304 below.
                    const int version = changing ? ++versions[i] : versions[i].load();
                    const std::string etag = "\"" + std::to_string(version) + "\"";
                    tavrin_test::FixtureResponse response;
                    response.headers = {{"ETag", etag}};
                    if (request.Header("If-None-Match") == etag) {
                      response.status = 304;
                      response.reason = "Not Modified";
                      return response;
                    }
                    response.headers.emplace_back("Content-Type", "application/rss+xml");
                    response.body = document(i, version);
                    return response;
                  });
  }
  // Sent after the last Handle call, so the parent cannot ask for a path that is not registered
  // yet.
  const int port = server.port();
  // _exit rather than exit: the child holds a copy of the parent's stdio buffers and must not
  // flush them a second time.
  if (write(out, &port, sizeof port) != sizeof port) _exit(1);
  while (true) pause();
}

// Counts the scheduler's polls as they finish: each is one conditional download.
class CountingClient final : public feeds::ConditionalFetcher {
 public:
  explicit CountingClient(feeds::ConditionalFetcher& client) : client_(client) {}
  nostr::Result<feeds::HttpResponse> GetIfChanged(const std::string& url,
                                                  const feeds::Validators& validators) override {
    auto response = client_.GetIfChanged(url, validators);
    ++polls_;
    return response;
  }
  std::size_t CompletedPolls() const { return polls_.load(); }

 private:
  feeds::ConditionalFetcher& client_;
  std::atomic<std::size_t> polls_{0};
};

// The two CPU figures are reciprocals: 20,000 polls per CPU-second is 50 us per poll.
struct PollFigures {
  double pollsPerSecond, pollsPerCpuSecond, cpuMicrosPerPoll, kibPerFeed;
};

PollFigures measurePolls(int feeds, bool changing, int seconds) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) serveFeeds(feeds, changing, fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) std::exit(1);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("scheduler-bench-" + std::to_string(getpid()) + (changing ? "c" : "n"));
  std::filesystem::remove_all(dir);
  nostr::Filter filter;
  filter.authors.emplace();
  std::vector<std::pair<std::string, std::string>> records;
  for (int i = 0; i < feeds; ++i) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f" + std::to_string(i);
    const std::string key = *nostr::publicKeyOf(bridge::privateKeyFromFeed(kSecret, url));
    filter.authors->push_back(key);
    records.emplace_back(key, bridge::encodeEntity(bridge::Entity{"", url}));
  }
  const nostr::SystemClock& clock = nostr::SystemClock::Instance();
  feeds::FeedCache cache(clock);
  // One local server stands in for many hosts: the engine's bounds per address and name go.
  feeds::FetchEngine engine({.maxPerAddress = 1u << 20, .maxPerHost = 1u << 20});
  feeds::CurlFetcher client(engine, feeds::feedClientOptions());
  feeds::FeedParser parser(client, cache);
  CountingClient counted(client);
  feeds::FeedPoller poller(counted, cache);
  bridge::LiveUpdatePolicy policy{.pollMin = std::chrono::seconds(1),
                                  .pollMax = std::chrono::seconds(1)};
  policy.perHost = policy.concurrency;  // one local server stands in for many hosts
  bridge::RelaySettings settings;
  settings.secret = kSecret;
  settings.feeds = &parser;
  settings.registryDirectory = dir.string();
  settings.listeningFilters = [&filter] { return std::vector<nostr::Filter>{filter}; };
  settings.liveUpdates = policy;
  settings.poller = &poller;
  bridge::FeedRelay relay(std::move(settings));
  // Registered before Init through the store, in one transaction: the registry as /create fills it.
  {
    auto store = bridge::openLmdbStore(dir.string());
    (*(*store)->Space(""))->PutMany(records);
  }
  std::atomic<long> events{0};
  std::thread taker([&] {
    while (relay.InjectEvents().Take()) ++events;
  });
  const long rssBefore = rssKiB();
  if (!relay.Init()) std::exit(1);
  // Warm: every feed scheduled and polled once (the first download only records its items).
  while (counted.CompletedPolls() < static_cast<std::size_t>(2 * feeds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long rssAfter = rssKiB();
  const std::size_t polls0 = counted.CompletedPolls();
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::size_t polls = counted.CompletedPolls() - polls0;
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  relay.InjectEvents().Close();
  taker.join();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  std::printf("  (%s: %zu polls in %.1f s, %ld events pushed in all)\n",
              changing ? "changed" : "304", polls, wall, events.load());
  return {polls / wall, polls / cpu, cpu * 1e6 / polls,
          static_cast<double>(rssAfter - rssBefore) / feeds};
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The port is
// released again, not reserved, so the caller should have it bound soon.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

void measurePushLatency(const std::string& tavrin, int pushes) {
  tavrin_test::WebSubHub hub;
  tavrin_test::LiveFeedServer feeds;
  const std::string topic = feeds.Url("/hubbed");
  tavrin_test::LiveFeed feed;
  feed.extraChannelXml = "<atom:link rel=\"hub\" href=\"" + hub.Url() +
                         "\"/><atom:link rel=\"self\" href=\"" + topic + "\"/>";
  feed.items.push_back({"id-0", "Item 0", "http://example.com/0", ""});
  feeds.Publish("/hubbed", feed);
  const int port = freePort();
  const auto dir =
      std::filesystem::temp_directory_path() / ("push-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env = {"HOST=127.0.0.1",
                                  "PORT=" + std::to_string(port),
                                  std::string("SECRET=") + kSecret,
                                  "FETCH_ADDRESSES=any",  // the feed is served on loopback
                                  "UPDATES=live",
                                  "POLL_MIN=1",
                                  "POLL_MAX=3600",
                                  "PUBLIC_URL=http://" + addr,
                                  "DB_PATH=" + (dir / "db").string()};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(tavrin.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, tavrin.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::printf("push latency: cannot start %s\n", tavrin.c_str());
    return;
  }
  std::unique_ptr<tavrin_test::WsClient> ws;
  for (int i = 0; i < 500 && !ws; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ws = tavrin_test::WsClient::Connect(addr);
  }
  const auto created =
      tavrin_test::httpCall("GET", "http://" + addr + "/create?url=" + nostr::percentEncode(topic));
  const std::string key = created.body.substr(created.body.find("pubkey: ") + 8, 64);
  ws->SendText(R"(["REQ","s",{"kinds":[1],"authors":[")" + key + "\"]}]");
  while (auto message = ws->Receive()) {
    if (message->starts_with("[\"EOSE\"")) break;
  }
  if (!hub.WaitForVerifications(1, std::chrono::seconds(20))) {
    std::printf("push latency: the hub never verified the subscription\n");
  } else {
    std::vector<double> millis;
    for (int i = 1; i <= pushes; ++i) {
      feed.items.insert(feed.items.begin(), {"id-" + std::to_string(i), "Item " + std::to_string(i),
                                             "http://example.com/" + std::to_string(i), ""});
      if (feed.items.size() > 20) feed.items.pop_back();
      const std::string body = tavrin_test::rssDocument(feed);
      const auto t0 = Clock::now();
      hub.Publish(topic, body);
      auto event = ws->Receive(std::chrono::seconds(5));
      if (!event) break;
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(millis.begin(), millis.end());
    if (!millis.empty()) {
      std::printf(
          "hub push -> EVENT at the client (%zu pushes): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
          millis.size(), millis[millis.size() / 2], millis[millis.size() * 99 / 100],
          millis.back());
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // By default the program of the same build: <build>/tavrin beside <build>/bench/bridge/.
  const std::string tavrin = argc > 1
                                 ? argv[1]
                                 : (std::filesystem::path(argv[0]).parent_path() / "../../tavrin")
                                       .lexically_normal()
                                       .string();
  // Both numbers must be positive: the figures are divided by the feed count and by what is
  // measured during those seconds.
  const int feeds = argc > 2 ? std::atoi(argv[2]) : 10'000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  // The 32 is plain text, not read from LiveUpdatePolicy, so it has to be kept in step with the
  // concurrency there.
  std::printf("%d feeds with an open subscription, polled every second, 32 downloads at once\n",
              feeds);
  for (bool changing : {false, true}) {
    const PollFigures f = measurePolls(feeds, changing, seconds);
    std::printf(
        "%-8s polls/s %8.0f | polls per CPU-second %8.0f | CPU per poll %6.1f us | "
        "memory per scheduled feed %.1f KiB\n",
        changing ? "changed" : "304", f.pollsPerSecond, f.pollsPerCpuSecond, f.cpuMicrosPerPoll,
        f.kibPerFeed);
  }
  measurePushLatency(tavrin, 300);
  return 0;
}
