// REQ load against any relay: clients that each send a REQ for one author's events, read to
// EOSE and go on. Prints REQ/s, events/s, REQ-to-EOSE latency percentiles and, given the relay's
// process id, the relay's CPU time per event delivered.
//
//   req_load --url ws://127.0.0.1:7447/ --authors authors.txt [--clients 1000] [--seconds 10]
//            [--total 0] [--mode distinct|same] [--pid <relay pid>] [--threads 2]
//
// --mode distinct: every REQ asks for the next author of the file, in turn (so with as many
//   authors as REQs, no feed is asked twice); same: every REQ asks for the first author.
// --total N stops after N REQs (0: run for --seconds). --clients 1 --total N --mode distinct
//   measures cold REQs one after another.
// Each thread runs its own share of the clients, and each client reads the relay's frames
// straight from its socket (raw_req_stream.h), so the driver runs out of cores well after the
// relay does.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay/raw_req_stream.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string url = "ws://127.0.0.1:7447/";
  std::string authorsFile;
  int clients = 1000;
  double seconds = 10;
  uint64_t total = 0;
  bool distinct = true;
  int pid = 0;
  unsigned threads = 2;
};

struct Load {
  std::vector<std::string> authors;
  std::atomic<uint64_t> issued{0};
  std::atomic<uint64_t> reqs{0};
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> failures{0};
  std::mutex mu;
  std::vector<double> latenciesMs;  // GUARDED_BY(mu)
};

// User plus system CPU seconds of process `pid` so far; 0 when it cannot be read.
double processCpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // After the name: state is field 3, utime field 14, stime field 15.
  if (fields.size() < 13) return 0;
  const double ticks = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

net::awaitable<void> client(const Options& options, tcp::endpoint endpoint, std::string host,
                            std::string path, Clock::time_point end, Load& load) {
  std::vector<double> mine;
  try {
    websocket::stream<beast::tcp_stream> ws(co_await net::this_coro::executor);
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, net::use_awaitable);
    beast::get_lowest_layer(ws).expires_never();
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    co_await ws.async_handshake(host, path, net::use_awaitable);
    // The relay sends nothing before the first REQ, so no frame bytes are left in Beast's buffer.
    tavrin_bench::RawReqStream stream(beast::get_lowest_layer(ws).release_socket());
    while (Clock::now() < end) {
      const uint64_t n = load.issued.fetch_add(1);
      if (options.total > 0 && n >= options.total) break;
      const std::string& author =
          options.distinct ? load.authors[n % load.authors.size()] : load.authors.front();
      const std::string req = "[\"REQ\",\"load\",{\"authors\":[\"" + author + "\"]}]";
      const auto start = Clock::now();
      const uint64_t events = co_await stream.ReqUntilEose(req);
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      load.events += events;
      ++load.reqs;
    }
    co_await stream.Close();
  } catch (const std::exception&) {
    ++load.failures;
  }
  std::lock_guard lock(load.mu);
  load.latenciesMs.insert(load.latenciesMs.end(), mine.begin(), mine.end());
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--url") {
      options.url = value;
    } else if (flag == "--authors") {
      options.authorsFile = value;
    } else if (flag == "--clients") {
      options.clients = std::atoi(value.c_str());
    } else if (flag == "--seconds") {
      options.seconds = std::atof(value.c_str());
    } else if (flag == "--total") {
      options.total = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--mode" && (value == "distinct" || value == "same")) {
      options.distinct = value == "distinct";
    } else if (flag == "--pid") {
      options.pid = std::atoi(value.c_str());
    } else if (flag == "--threads") {
      options.threads = static_cast<unsigned>(std::max(1, std::atoi(value.c_str())));
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options.authorsFile.empty() && options.clients > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: req_load --url ws://HOST:PORT/ --authors FILE [--clients N] [--seconds S]"
                 " [--total N] [--mode distinct|same] [--pid PID] [--threads N]\n");
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  Load load;
  std::ifstream file(options.authorsFile);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) load.authors.push_back(line);
  }
  if (load.authors.empty()) {
    std::fprintf(stderr, "no authors in %s\n", options.authorsFile.c_str());
    return 2;
  }
  std::string rest = options.url.starts_with("ws://") ? options.url.substr(5) : options.url;
  const size_t slash = rest.find('/');
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::string host = rest.substr(0, slash);
  const size_t colon = host.rfind(':');
  // One io_context per thread: a shared one serialises every thread on its queue's lock.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (unsigned t = 0; t < options.threads; ++t) {
    contexts.push_back(std::make_unique<net::io_context>(1));
  }
  tcp::resolver resolver(*contexts.front());
  const tcp::endpoint endpoint =
      *resolver
           .resolve(host.substr(0, colon),
                    colon == std::string::npos ? "80" : host.substr(colon + 1))
           .begin();

  const double cpuStart = options.pid > 0 ? processCpuSeconds(options.pid) : 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  for (int i = 0; i < options.clients; ++i) {
    net::co_spawn(*contexts[static_cast<unsigned>(i) % options.threads],
                  client(options, endpoint, host, path, end, load), net::detached);
  }
  std::vector<std::thread> threads;
  for (auto& io : contexts) threads.emplace_back([&io] { io->run(); });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double relayCpu = options.pid > 0 ? processCpuSeconds(options.pid) - cpuStart : 0;

  std::sort(load.latenciesMs.begin(), load.latenciesMs.end());
  std::printf(
      "clients %d  REQs %llu in %.2f s: %.0f REQ/s  %.0f events/s  REQ->EOSE p50 %.2f ms  p90 %.2f"
      " ms  p99 %.2f ms  max %.2f ms  failed clients %llu",
      options.clients, static_cast<unsigned long long>(load.reqs.load()), elapsed,
      static_cast<double>(load.reqs) / elapsed, static_cast<double>(load.events) / elapsed,
      percentile(load.latenciesMs, 0.5), percentile(load.latenciesMs, 0.9),
      percentile(load.latenciesMs, 0.99), load.latenciesMs.empty() ? 0 : load.latenciesMs.back(),
      static_cast<unsigned long long>(load.failures.load()));
  if (options.pid > 0 && load.events > 0) {
    std::printf("  relay CPU %.2f s, %.2f us per event", relayCpu,
                1e6 * relayCpu / static_cast<double>(load.events));
  }
  std::printf("\n");
  return load.failures > 0 ? 1 : 0;
}
