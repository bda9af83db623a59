// The memory publishing holds for a target that is down: 10,000 registered feeds queued whole,
// then a stream of new items for them (1 KiB notes), while the target refuses every connection
// for ten minutes of a clock moved by hand. Prints the heap the queue holds (glibc's count of
// bytes in use, before and after), the work queued and the events it let go to be rebuilt;
// then brings the target back and counts what it is sent.
//
//   build/bench/bridge/publish_down_bench [feeds=10000] [items per feed=100] [queue bytes=16 MiB]
//                                         [items-only: no feed queued whole first]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/core/process_log.h"
#include "bridge/publish/publish_target.h"

namespace {

using namespace std::chrono_literals;

class HandClock final : public nostr::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now; }
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

class QuietLog final : public bridge::ProcessLog {
 public:
  void Print(std::string_view) override {}
};

// Down until `up`; then every event is accepted at once.
struct Wire {
  bool up = false;
  std::vector<std::string> unanswered;
  std::size_t sent = 0;
};

class AcceptingConnection final : public bridge::RelayConnection {
 public:
  explicit AcceptingConnection(Wire& wire) : wire_(wire) {}
  nostr::Status Send(std::string_view text) override {
    ++wire_.sent;
    const std::size_t at = text.find("\"id\":\"");
    wire_.unanswered.emplace_back(text.substr(at + 6, 64));
    return {};
  }
  nostr::Result<std::optional<std::string>> Receive(std::chrono::milliseconds) override {
    if (wire_.unanswered.empty()) return std::optional<std::string>();
    std::string ok = "[\"OK\",\"" + wire_.unanswered.back() + "\",true,\"\"]";
    wire_.unanswered.pop_back();
    return ok;
  }

 private:
  Wire& wire_;
};

class Dialer final : public bridge::RelayDialer {
 public:
  explicit Dialer(Wire& wire) : wire_(wire) {}
  nostr::Result<std::unique_ptr<bridge::RelayConnection>> Open(const bridge::RelayUrl&,
                                                               std::stop_token) override {
    if (!wire_.up) return nostr::Fail("connection refused");
    return std::make_unique<AcceptingConnection>(wire_);
  }

 private:
  Wire& wire_;
};

std::string keyOf(std::size_t feed) {
  std::string key = std::to_string(feed);
  return std::string(64 - key.size(), '0') + key;
}

nostr::Event note(const std::string& feed, std::size_t n) {
  nostr::Event event;
  event.pubkey = feed;
  event.created_at = nostr::Timestamp::FromUnix(1'700'000'000 + static_cast<int64_t>(n));
  event.kind = 1;
  event.content = std::string(1000, 'x');
  event.id = keyOf(n) + feed.substr(0, 0);
  event.id.replace(0, 16, feed.substr(48, 16));
  event.sig = std::string(128, '0');
  return event;
}

// Rebuilt feeds: a profile, a relay list and 20 notes each, as a registration sends them.
class Source final : public bridge::PublishSource {
 public:
  std::vector<nostr::Event> FeedEvents(const std::string& feed) override {
    ++rebuilt;
    std::vector<nostr::Event> events;
    for (std::size_t n = 0; n < 22; ++n) events.push_back(note(feed, n));
    return events;
  }
  std::size_t rebuilt = 0;
};

std::size_t heapInUse() { return mallinfo2().uordblks; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t feeds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const std::size_t items = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100;
  bridge::PublishLimits limits;
  if (argc > 3) limits.maxEventBytes = std::strtoull(argv[3], nullptr, 10);
  Wire wire;
  Dialer dialer(wire);
  Source source;
  HandClock clock;
  QuietLog log;
  const std::size_t before = heapInUse();
  auto target = std::make_unique<bridge::PublishTarget>(bridge::PublishTargetParts{
      .url = *bridge::parseRelayUrl("ws://127.0.0.1:9"),
      .dialer = dialer,
      .source = source,
      .authKey = std::string(63, '0') + "1",
      .strings = nostr::EventStrings::kNip01,
      .clock = clock,
      .log = log,
      .limits = limits,
  });
  const bool itemsOnly = argc > 4 && std::string(argv[4]) == "items-only";
  for (std::size_t f = 0; f < feeds && !itemsOnly; ++f) target->PushFeed(keyOf(f));
  const std::size_t afterFeeds = heapInUse();
  std::size_t offered = 0;
  // Ten minutes down, the items arriving all along.
  for (int second = 0; second < 600; ++second) {
    for (std::size_t k = 0; k < feeds * items / 600; ++k, ++offered) {
      const std::size_t f = offered % feeds;
      target->PushEvent(note(keyOf(f), 100 + offered / feeds));
    }
    target->Step();
    clock.now += 1s;
  }
  const std::size_t afterDown = heapInUse();
  std::printf("target down 10 min: %zu feeds%s, %zu new items offered (%.1f MiB)\n", feeds,
              itemsOnly ? "" : " queued whole", offered, offered * 1.2 / 1024.0);
  std::printf(
      "heap held: %.2f MiB after the feeds, %.2f MiB after the items "
      "(bound on held events %.1f MiB); work queued %zu\n",
      (afterFeeds - before) / 1048576.0, (afterDown - before) / 1048576.0,
      limits.maxEventBytes / 1048576.0, target->queued());
  wire.up = true;
  const auto start = std::chrono::steady_clock::now();
  while (target->queued() > 0) {
    target->Step();
    clock.now += 1s;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "target back: %zu events sent and accepted (%zu feeds rebuilt) in %.2f s, %.0f "
      "events/s through the loop\n",
      target->accepted(), source.rebuilt, seconds, target->accepted() / seconds);
  return 0;
}
