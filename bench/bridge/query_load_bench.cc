// Load on the main path: many WebSocket clients at once send REQ for a registered 50-item feed
// that is already in the feed cache and read until EOSE, against an in-process bridge relay.
// Prints events delivered per second and REQ-to-EOSE latency percentiles, with and without the
// signature cache, beside libsecp256k1's own sign + verify rate on all cores (the bound for
// signing anew, since signing verifies each new signature).
//
// Each configuration runs twice: closed-loop (every client sends its next REQ at once after
// EOSE, which saturates the server) and paced (all clients together send a fixed number of REQs
// per second, so the latency is the one a client sees below saturation).
//
//   query_load_bench [clients=1000] [seconds=5] [client_threads=2] [paced_reqs_per_s=1000]
//                    [uncached|cached]
#include <netinet/in.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/req_round_trip.h"
#include "bridge/app/feed_relay.h"
#include "bridge/state/feed_registry.h"
#include "bridge/core/entity.h"
#include "bridge/core/feed_keys.h"
#include "feeds/feed_cache.h"
#include "feeds/feed_parser.h"
#include "framework/server.h"
#include "nostr/clock.h"
#include "nostr/event.h"
#include "nostr/thread_annotations.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kSecret[] = "benchmark secret";
constexpr char kFeedUrl[] = "http://feeds.invalid/bench.xml";
constexpr int kItems = 50;

// Serves the one feed document; the parser downloads it once and caches it.
class OneFeedFetcher final : public feeds::HttpFetcher {
 public:
  nostr::Result<feeds::HttpResponse> Get(const std::string&) override {
    std::string body =
        "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Bench</title>"
        "<link>https://bench.example/</link><description>Fifty items</description>";
    for (int i = 0; i < kItems; ++i) {
      body += "<item><title>Item " + std::to_string(i) + "</title><link>https://bench.example/" +
              std::to_string(i) + "</link><description>&lt;p&gt;Some text of item " +
              std::to_string(i) +
              " with a little &lt;b&gt;markup&lt;/b&gt; in it.&lt;/p&gt;</description>"
              "<pubDate>Mon, 02 Jan 2023 10:" +
              std::to_string(10 + i % 50) + ":00 GMT</pubDate></item>";
    }
    body += "</channel></rss>";
    return feeds::HttpResponse{200, "OK", "application/rss+xml", body};
  }
};

// CPU time of the whole process (all threads) so far. The machine may be shared, so rates are
// also given per CPU-second: work done per unit of the CPU this process actually got.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Rate {
  double perSecond;
  double perCpuSecond;
};

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Sign + verify with libsecp256k1 alone, one context per thread, for `seconds`.
Rate secp256k1Bound(unsigned threads, double seconds) {
  std::atomic<uint64_t> total{0};
  const double cpuStart = cpuSeconds();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
      unsigned char seckey[32] = {};
      seckey[31] = static_cast<unsigned char>(t + 1);
      seckey[0] = 0x42;
      secp256k1_keypair keypair;
      secp256k1_xonly_pubkey pub;
      if (!secp256k1_keypair_create(ctx, &keypair, seckey) ||
          !secp256k1_keypair_xonly_pub(ctx, &pub, nullptr, &keypair)) {
        return;
      }
      unsigned char msg[32] = {};
      unsigned char aux[32] = {};
      unsigned char sig[64];
      uint64_t done = 0;
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        for (int i = 0; i < 16; ++i) {
          msg[0] = static_cast<unsigned char>(done);
          msg[1] = static_cast<unsigned char>(done >> 8);
          if (secp256k1_schnorrsig_sign32(ctx, sig, msg, &keypair, aux) &&
              secp256k1_schnorrsig_verify(ctx, sig, msg, 32, &pub)) {
            ++done;
          }
        }
      }
      total += done;
      secp256k1_context_destroy(ctx);
    });
  }
  for (auto& w : workers) w.join();
  return Rate{static_cast<double>(total) / seconds,
              static_cast<double>(total) / (cpuSeconds() - cpuStart)};
}

struct Stats {
  nostr::Mutex mu;
  std::vector<double> latenciesMs GUARDED_BY(mu);
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> reqs{0};
  std::atomic<uint64_t> failures{0};
};

// Sends a REQ, reads to its EOSE, and again until `end`. With a `pace`, each client starts a
// REQ every `pace` (from a phase of its own) instead of right after the last EOSE.
net::awaitable<void> client(net::ip::tcp::endpoint endpoint, std::string req, Clock::time_point end,
                            Clock::duration pace, Clock::duration phase, Stats& stats) {
  std::vector<double> mine;
  try {
    net::steady_timer timer(co_await net::this_coro::executor);
    websocket::stream<beast::tcp_stream> ws(co_await net::this_coro::executor);
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, net::use_awaitable);
    beast::get_lowest_layer(ws).expires_never();
    beast::get_lowest_layer(ws).socket().set_option(net::ip::tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1", "/", net::use_awaitable);
    beast::flat_buffer buffer;
    auto next = Clock::now() + phase;
    while (Clock::now() < end) {
      if (pace.count() > 0) {
        timer.expires_at(next);
        co_await timer.async_wait(net::use_awaitable);
        next += pace;
        if (Clock::now() >= end) break;
      }
      const auto start = Clock::now();
      const uint64_t events = co_await tavrin_bench::reqUntilEose(ws, buffer, req);
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      stats.events += events;
      ++stats.reqs;
    }
    co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
  } catch (const std::exception&) {
    ++stats.failures;
  }
  nostr::MutexLock lock(stats.mu);
  stats.latenciesMs.insert(stats.latenciesMs.end(), mine.begin(), mine.end());
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
  return sorted[index];
}

struct Figures {
  double eventsPerSecond;
  double eventsPerCpuSecond;
  double reqsPerSecond;
  double p50, p90, p99, max;
  uint64_t failures;
};

Figures runLoad(int port, const std::string& pubkey, int clients, double seconds,
                unsigned clientThreads, Clock::duration pace) {
  net::io_context io;
  Stats stats;
  const net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                                        static_cast<unsigned short>(port));
  const std::string req = "[\"REQ\",\"bench\",{\"authors\":[\"" + pubkey + "\"]}]";
  const auto start = Clock::now();
  const double cpuStart = cpuSeconds();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i) {
    const Clock::duration phase = pace * i / clients;
    net::co_spawn(io, client(endpoint, req, end, pace, phase, stats), net::detached);
  }
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < clientThreads; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  nostr::MutexLock lock(stats.mu);  // the clients are done; held for the marks
  std::sort(stats.latenciesMs.begin(), stats.latenciesMs.end());
  return Figures{static_cast<double>(stats.events) / elapsed,
                 static_cast<double>(stats.events) / (cpuSeconds() - cpuStart),
                 static_cast<double>(stats.reqs) / elapsed,
                 percentile(stats.latenciesMs, 0.50),
                 percentile(stats.latenciesMs, 0.90),
                 percentile(stats.latenciesMs, 0.99),
                 stats.latenciesMs.empty() ? 0 : stats.latenciesMs.back(),
                 stats.failures.load()};
}

// Signed events per second from QueryEvents alone on `threads` threads (no network).
Rate queryRate(bridge::FeedRelay& relay, const std::string& pubkey, unsigned threads,
               double seconds) {
  std::atomic<uint64_t> total{0};
  const double cpuStart = cpuSeconds();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      uint64_t events = 0;
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        nostr::Filter filter{.authors = std::vector<std::string>{pubkey}};
        events += relay.Storage().QueryEvents(filter)->size();
      }
      total += events;
    });
  }
  for (auto& w : workers) w.join();
  return Rate{static_cast<double>(total) / seconds,
              static_cast<double>(total) / (cpuSeconds() - cpuStart)};
}

class NullLogger final : public quobin::Logger {
 public:
  void Errorf(std::string_view) override {}
  void Infof(std::string_view) override {}
  void Warningf(std::string_view) override {}
};

struct Bench {
  std::unique_ptr<bridge::FeedRegistry> registry;  // LMDB, as the program has it; the relay's
  std::unique_ptr<bridge::FeedRelay> relay;
  std::unique_ptr<quobin::Server> server;
  std::thread serving;
  int port = 0;
};

void printFigures(const char* label, const Figures& f, const Rate& bound) {
  std::printf(
      "%-22s %8.0f events/s (%5.1f%% of bound; per CPU-second %5.1f%%)  %6.0f REQ/s  REQ->EOSE"
      " p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failed clients %llu\n",
      label, f.eventsPerSecond, 100.0 * f.eventsPerSecond / bound.perSecond,
      100.0 * f.eventsPerCpuSecond / bound.perCpuSecond, f.reqsPerSecond, f.p50, f.p90, f.p99,
      f.max, static_cast<unsigned long long>(f.failures));
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const unsigned clientThreads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2;
  const double pacedReqsPerSecond = argc > 4 ? std::atof(argv[4]) : 1000.0;
  // "uncached" or "cached" runs one configuration only (for profiling).
  const std::string only = argc > 5 ? argv[5] : "";
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const std::string pubkey = *nostr::publicKeyOf(bridge::privateKeyFromFeed(kSecret, kFeedUrl));
  const auto dir =
      std::filesystem::temp_directory_path() / ("tavrin-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  OneFeedFetcher fetcher;
  feeds::FeedCache cache(nostr::SystemClock::Instance());
  feeds::FeedParser parser(fetcher, cache);

  std::printf("cores %u, clients %d, %.1f s per run, %u client threads, paced %.0f REQ/s\n", cores,
              clients, seconds, clientThreads, pacedReqsPerSecond);

  for (size_t cacheEntries : {size_t{0}, size_t{100'000}}) {
    const char* label = cacheEntries ? "with signature cache" : "without cache";
    if (!only.empty() && only != (cacheEntries ? "cached" : "uncached")) continue;
    Bench bench;
    auto registry = bridge::FeedRegistry::Open((dir / label).string());
    if (!registry) return 1;
    bench.registry = std::move(*registry);
    bridge::RelaySettings settings{.secret = kSecret,
                                   .feeds = &parser,
                                   .discovery = &fetcher,
                                   .registry = bench.registry.get(),
                                   .signatureCacheEntries = cacheEntries};
    bench.relay = std::make_unique<bridge::FeedRelay>(std::move(settings));
    bench.port = freePort();
    bench.server = quobin::NewServer("127.0.0.1:" + std::to_string(bench.port), *bench.relay);
    bench.server->Log = std::make_shared<NullLogger>();  // the log is not what is measured
    bench.serving = std::thread([&bench] { (void)bench.server->Start(); });
    // Wait until the registry is open and the port answers.
    for (int i = 0; i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(bench.port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      close(fd);
      if (up) break;
    }
    (void)bench.registry->Set(pubkey, bridge::encodeEntity(bridge::Entity{"", kFeedUrl}));
    (void)parser.parseFeed(kFeedUrl);  // in the feed cache from here on

    // Measured again beside each configuration: on a shared machine the bound drifts.
    const Rate bound = secp256k1Bound(cores, 2.0);
    std::printf(
        "%-22s libsecp256k1 sign+verify bound on %u cores: %.0f signatures/s (%.0f per "
        "CPU-second)\n",
        label, cores, bound.perSecond, bound.perCpuSecond);
    const Rate direct = queryRate(*bench.relay, pubkey, cores, 2.0);
    std::printf(
        "%-22s QueryEvents alone on %u threads: %.0f signed events/s (%.1f%% of bound; "
        "per CPU-second %.1f%%)\n",
        label, cores, direct.perSecond, 100.0 * direct.perSecond / bound.perSecond,
        100.0 * direct.perCpuSecond / bound.perCpuSecond);
    const Rate single = queryRate(*bench.relay, pubkey, 1, 1.0);
    std::printf("%-22s QueryEvents alone on 1 thread: %.0f us per REQ of %d events\n", label,
                1e6 * (kItems + 1) / single.perSecond, kItems + 1);
    printFigures(label, runLoad(bench.port, pubkey, clients, seconds, clientThreads, {}), bound);
    // The same clients, each asking once per `pace`: latency below saturation.
    const auto pace = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(clients) / pacedReqsPerSecond));
    std::string paced = std::string(label) + ", paced";
    printFigures(paced.c_str(), runLoad(bench.port, pubkey, clients, seconds, clientThreads, pace),
                 bound);
    std::fflush(stdout);
    (void)bench.server->Shutdown(Clock::now() + std::chrono::seconds(2));
    bench.serving.join();
  }
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  std::_Exit(0);  // the relays' framework threads need no orderly end here
}
