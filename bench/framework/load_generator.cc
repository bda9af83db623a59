// WebSocket load generator for relays. Opens many client connections, subscribes each with a
// REQ, publishes signed events through one more connection, and prints: connections held, the
// server's resident memory per idle connection (VmRSS of --pid), fan-out EVENT messages per
// second, and REQ-to-EOSE latency percentiles (a burst over all clients, then sequential
// probes).
//
//   load_generator --url ws://127.0.0.1:7447/ --clients 10000 --filter '{"kinds":[1]}'
//                  --pid <server pid> --events 100 --probes 100 --rounds 10
//
// --events 0 skips the fan-out phase (a relay that accepts no events, such as the bridge).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nostr/event.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Drives a relay through successive phases and prints the measurements of each. The main thread
// opens clients in batches, subscribes them, publishes events and starts probes, while the I/O
// threads run the sockets. Both sides meet in one Stats object: clients count what arrives, and
// the main thread polls those counters to learn when a phase is over. The order matters, since the
// memory figures need a reading before the first connection and the fan-out expects only as many
// receivers as have answered with EOSE. Clients keep references to the options and the stats, so
// both must outlive them.
struct Options {
  std::string url = "ws://127.0.0.1:7447/";
  std::size_t clients = 1000;
  std::string filter = R"({"kinds":[1]})";
  int pid = 0;
  std::size_t events = 100;
  std::size_t probes = 100;
  std::size_t rounds = 10;
  std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  // This and the phase limit have no command-line flag; parseOptions leaves them at these values.
  std::size_t connectBatch = 500;
  std::chrono::seconds phaseLimit{120};
};

struct Target {
  std::string host, port, path;
};

Target parseUrl(const std::string& url) {
  std::string rest = url.starts_with("ws://") ? url.substr(5) : url;
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return {authority, "80", path};
  return {authority.substr(0, colon), authority.substr(colon + 1), path};
}

struct Stats {
  // Atomic because clients on different threads raise these while the main thread polls them.
  std::atomic<std::size_t> connected{0}, failed{0}, eose{0}, events{0}, oks{0}, probesDone{0};
  std::atomic<int64_t> lastEventNs{0};
  std::mutex latencyMu;
  // Samples from the first REQ of each client go to burst, those from probing to probe. Clients
  // append under latencyMu, since a vector can't take concurrent insertions.
  std::vector<double> burst, probe;  // milliseconds
};

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One connection with its read loop and write queue. It must be owned by a shared_ptr, because the
// coroutine and the posted handlers call shared_from_this to keep it alive. The strand orders the
// handlers, but run is spawned on the io_context itself, so reads and writes don't overlap only
// because a single thread runs each context.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(net::io_context& ioc, Stats& stats, const Options& options)
      : ws_(net::make_strand(ioc)), stats_(stats), options_(options) {}

  // Ends after adding to exactly one of failed or connected, or after adding to connected and then
  // reading until an error. The batch wait in main depends on that single count. The parameters
  // are taken by value because a coroutine that outlives its caller needs its own copies.
  net::awaitable<void> run(tcp::endpoint endpoint, Target target) {
    auto self = shared_from_this();
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_after(30s);
    auto [connectError] =
        co_await lowest.async_connect(endpoint, net::as_tuple(net::use_awaitable));
    if (connectError) {
      stats_.failed++;
      co_return;
    }
    // The websocket stream has its own timeouts, set on the next line; the timer of the TCP layer
    // has to be off or it would cut the connection after 30 seconds.
    lowest.expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    auto [handshakeError] = co_await ws_.async_handshake(
        target.host + ":" + target.port, target.path, net::as_tuple(net::use_awaitable));
    if (handshakeError) {
      stats_.failed++;
      co_return;
    }
    stats_.connected++;
    for (;;) {
      auto [error, n] = co_await ws_.async_read(buffer_, net::as_tuple(net::use_awaitable));
      if (error) co_return;
      // The view points into the buffer, so onMessage must finish with it before the consume
      // below. Emptying the buffer makes the next message start at its beginning.
      onMessage(std::string_view(static_cast<const char*>(buffer_.data().data()), n));
      buffer_.consume(buffer_.size());
    }
  }

  // Any thread: queued and written in order on the client's strand.
  void send(std::string message) {
    net::post(ws_.get_executor(),
              [self = shared_from_this(), message = std::move(message)]() mutable {
                self->queue_.push_back(std::move(message));
                // Beast allows one outstanding write per stream. If a write is running, its
                // completion handler picks up the queued message; otherwise writing starts here.
                if (!self->writing_) self->writeNext();
              });
  }

  void subscribe(const std::string& id) {
    net::post(ws_.get_executor(), [self = shared_from_this(), id] {
      // Stamped when the REQ is queued, so the latency includes any wait behind earlier messages.
      // The filter is pasted in as raw JSON: id "sub" with the default filter gives
      // ["REQ","sub",{"kinds":[1]}].
      self->reqSent_ = Clock::now();
      self->queue_.push_back(R"(["REQ",")" + id + "\"," + self->options_.filter + "]");
      if (!self->writing_) self->writeNext();
    });
  }

  // Sends one REQ at a time: onMessage issues the next only after the EOSE of the last. With 3
  // rounds the ids are probe3, probe2 and probe1, giving three samples. No CLOSE is sent in
  // between.
  void startProbing() {
    probeRoundsLeft_ = options_.rounds;
    probing_ = true;
    subscribe("probe" + std::to_string(probeRoundsLeft_));
  }

 private:
  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // net::buffer doesn't own its bytes, so the message must stay in a member until the write
    // completes.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    ws_.text(true);
    ws_.async_write(
        net::buffer(current_),
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
          if (error) {
            self->writing_ = false;
            return;
          }
          self->writeNext();
        });
  }

  void onMessage(std::string_view message) {
    // Messages are told apart by their opening characters alone, without parsing JSON, which
    // requires the relay to put no space after the bracket.
    if (message.starts_with("[\"EVENT\"")) {
      stats_.events.fetch_add(1, std::memory_order_relaxed);
      stats_.lastEventNs.store(nowNs(), std::memory_order_relaxed);
    } else if (message.starts_with("[\"EOSE\"")) {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - reqSent_).count();
      {
        std::lock_guard lock(stats_.latencyMu);
        (probing_ ? stats_.probe : stats_.burst).push_back(ms);
      }
      if (!probing_) {
        stats_.eose++;
      } else if (--probeRoundsLeft_ > 0) {
        subscribe("probe" + std::to_string(probeRoundsLeft_));
      } else {
        probing_ = false;
        stats_.probesDone++;
      }
    } else if (message.starts_with("[\"OK\"")) {
      stats_.oks++;
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  Stats& stats_;
  const Options& options_;
  std::deque<std::string> queue_;  // strand only
  std::string current_;
  bool writing_ = false;
  Clock::time_point reqSent_;
  bool probing_ = false;
  std::size_t probeRoundsLeft_ = 0;
};

// Reads the Linux proc file. A line such as "VmRSS:   5120 kB" gives 5120, as strtol skips the
// blanks and stops at the unit. The result is -1 when no pid was given or the line can't be read.
long residentKiB(int pid) {
  if (pid <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Tests the condition before the deadline, so a condition that already holds succeeds at once.
// Polling makes the caller notice the end up to about 5 ms late, which doesn't affect latencies,
// as clients time those themselves.
template <typename Done>
bool waitFor(Done done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void printPercentiles(const char* title, std::vector<double> values) {
  if (values.empty()) {
    std::printf("%s: no samples\n", title);
    return;
  }
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    // The index is cut to a whole number: with 10 sorted samples p50 is index 5, the sixth
    // smallest, and p99 is index 9, the largest.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  std::printf("%s (%zu samples): p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", title,
              values.size(), at(0.50), at(0.90), at(0.99), values.back());
}

std::vector<std::string> signedEvents(std::size_t count) {
  const std::string key = "3333333333333333333333333333333333333333333333333333333333333333";
  std::string pubkey = *nostr::publicKeyOf(key);
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < count; ++i) {
    nostr::Event event;
    event.pubkey = pubkey;
    event.created_at = nostr::Timestamp::FromUnix(1700000000 + static_cast<int64_t>(i));
    event.kind = 1;
    event.content = "load test note " + std::to_string(i) + std::string(200, '.');
    (void)nostr::signEvent(event, key, nostr::EventStrings::kClassic);
    messages.push_back("[\"EVENT\"," + nostr::encodeEvent(event, nostr::EventStrings::kClassic) +
                       "]");
  }
  return messages;
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--url")
      options.url = value;
    else if (name == "--clients")
      options.clients = std::stoul(value);
    else if (name == "--filter")
      options.filter = value;
    else if (name == "--pid")
      options.pid = std::stoi(value);
    else if (name == "--events")
      options.events = std::stoul(value);
    else if (name == "--probes")
      options.probes = std::stoul(value);
    else if (name == "--rounds")
      options.rounds = std::stoul(value);
    else if (name == "--threads")
      options.threads = std::stoul(value);
    else
      return false;
  }
  // Options come in pairs after the program name, so a complete command line has an odd argc. A
  // lone "--clients" makes argc 2: the loop doesn't run and the result is false.
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: load_generator [--url ws://host:port/] [--clients N] [--filter JSON] "
                 "[--pid SERVER_PID] [--events N] [--probes N] [--rounds N] [--threads N]\n");
    return 2;
  }
  // Every connection takes a file descriptor, so the soft limit is raised to the hard one before
  // any socket is opened.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  Target target = parseUrl(options.url);
  // One single-threaded io_context per thread: the generator must cost the machine less than
  // the server it measures, and cross-thread wake-ups are most of what a shared one costs.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Without a guard, run() would return at once, as no work exists when the threads start.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < options.threads; ++i) {
    contexts.push_back(std::make_unique<net::io_context>(1));
    guards.push_back(net::make_work_guard(*contexts.back()));
  }
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  tcp::resolver resolver(*contexts[0]);
  // The first resolved address serves all clients, so name lookup happens once and isn't part of
  // the connect time.
  tcp::endpoint endpoint = resolver.resolve(target.host, target.port)->endpoint();
  std::size_t nextContext = 0;

  Stats stats;
  std::vector<std::shared_ptr<Client>> clients;
  // Spreads clients over the contexts in turn and starts a batch only when the last has connected
  // or failed, or after 60 seconds. For 1200 clients the batches are 500, 500 and 200. The
  // returned list includes clients that failed.
  auto open = [&](std::size_t count) {
    std::vector<std::shared_ptr<Client>> opened;
    for (std::size_t done = 0; done < count;) {
      std::size_t batch = std::min(options.connectBatch, count - done);
      std::size_t before = stats.connected + stats.failed;
      for (std::size_t i = 0; i < batch; ++i) {
        auto& ioc = *contexts[nextContext++ % contexts.size()];
        auto client = std::make_shared<Client>(ioc, stats, options);
        net::co_spawn(ioc, client->run(endpoint, target), net::detached);
        opened.push_back(client);
      }
      waitFor([&] { return stats.connected + stats.failed >= before + batch; }, 60s);
      done += batch;
    }
    return opened;
  };

  long baseline = residentKiB(options.pid);
  auto started = Clock::now();
  clients = open(options.clients);
  double connectSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("connections held: %zu of %zu (%zu failed, %.2f s to connect)\n",
              stats.connected.load(), options.clients, stats.failed.load(), connectSeconds);
  std::this_thread::sleep_for(500ms);
  long withConnections = residentKiB(options.pid);

  for (auto& client : clients) client->subscribe("sub");
  bool subscribed = waitFor([&] { return stats.eose >= stats.connected; }, options.phaseLimit);
  std::this_thread::sleep_for(500ms);
  long withSubscriptions = residentKiB(options.pid);
  // Guards against an unread baseline of -1 and against dividing by zero. For example, growth from
  // 20000 to 120000 KiB over 10000 connections prints 10.00 KiB each.
  if (baseline > 0 && stats.connected > 0) {
    std::printf("server VmRSS: %ld KiB idle, %ld KiB with connections, %ld KiB subscribed\n",
                baseline, withConnections, withSubscriptions);
    std::printf("resident memory per idle connection: %.2f KiB (%.2f KiB with its subscription)\n",
                double(withConnections - baseline) / stats.connected,
                double(withSubscriptions - baseline) / stats.connected);
  }
  printPercentiles(subscribed ? "REQ-to-EOSE, all clients at once"
                              : "REQ-to-EOSE, all clients at once (incomplete)",
                   stats.burst);

  if (options.events > 0 && stats.connected > 0) {
    auto messages = signedEvents(options.events);
    // The publisher opens after the memory readings and sends no REQ before the fan-out, so it
    // adds nothing to the expected count: 1000 subscriptions and 100 events make 100000 messages.
    auto publisher = open(1);
    std::size_t expected = stats.eose.load() * options.events;
    auto sendStart = Clock::now();
    int64_t startNs = nowNs();
    for (auto& message : messages) publisher[0]->send(message);
    // Ends when every message arrived, or when nothing arrived for five seconds.
    std::size_t seen = 0;
    auto lastProgress = Clock::now();
    while (stats.events < expected && Clock::now() - lastProgress < 5s) {
      std::this_thread::sleep_for(5ms);
      if (stats.events != seen) {
        seen = stats.events;
        lastProgress = Clock::now();
      }
    }
    // Measured to the last arrival, not to the end of the loop, so the five-second wait after a
    // stall doesn't lower the rate. Both times come from the same steady clock.
    double seconds = double(stats.lastEventNs.load() - startNs) / 1e9;
    (void)sendStart;
    std::printf(
        "fan-out: %zu events to %zu subscriptions: %zu of %zu EVENT messages in %.3f s: "
        "%.0f messages/s (%zu OK)\n",
        options.events, stats.eose.load(), stats.events.load(), expected, seconds,
        stats.events / std::max(seconds, 1e-9), stats.oks.load());
    clients.push_back(publisher[0]);
  }

  // Never more probes than clients. The publisher, appended last, is probed only when the probe
  // count exceeds the original number of clients.
  std::size_t probes = std::min(options.probes, clients.size());
  for (std::size_t i = 0; i < probes; ++i) clients[i]->startProbing();
  waitFor([&] { return stats.probesDone >= probes; }, options.phaseLimit);
  printPercentiles("REQ-to-EOSE, sequential probes", stats.probe);

  // _Exit doesn't promise to flush stdio, so the output is pushed out first. It also runs no
  // destructors, which matters because the I/O threads are never joined and destroying a joinable
  // std::thread terminates the program.
  std::fflush(stdout);
  // The connections end with the process.
  std::_Exit(0);
}
