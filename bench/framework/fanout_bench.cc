// The fan-out's own cost, without sockets: notifyListeners over N subscriptions whose
// connections only count what they are handed. The figure is EVENT messages prepared and
// queued per second; the load generator measures the same path end to end over loopback.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "framework/listeners.h"
#include "framework/relay_messages.h"

namespace {

class CountingSubscriber final : public quobin::Subscriber {
 public:
  explicit CountingSubscriber(quobin::ListenerRegistry& registry) : registry_(registry) {}
  ~CountingSubscriber() override { registry_.removeListener(*this); }
  nostr::Status WriteJSON(std::string_view) override { return count(); }
  nostr::Status WriteMessage(MessageType, std::string) override { return count(); }
  nostr::Status WriteShared(std::shared_ptr<const std::string>) override { return count(); }
  nostr::Status WriteEventShared(std::string head,
                                 std::shared_ptr<const std::string> event) override {
    benchmark::DoNotOptimize(head.data());
    benchmark::DoNotOptimize(event.get());
    return count();
  }
  std::size_t sent = 0;

 private:
  nostr::Status count() {
    ++sent;
    return {};
  }
  quobin::ListenerRegistry& registry_;
};

void BM_NotifyListeners(benchmark::State& state) {
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  quobin::ListenerRegistry registry;
  std::vector<std::unique_ptr<CountingSubscriber>> connections;
  for (std::size_t i = 0; i < subscribers; ++i) {
    connections.push_back(std::make_unique<CountingSubscriber>(registry));
    nostr::Filter filter;
    filter.kinds = std::vector<int64_t>{1};
    registry.setListener("sub" + std::to_string(i), *connections.back(), {filter});
  }
  nostr::Event event;
  event.id = std::string(64, 'a');
  event.pubkey = std::string(64, 'b');
  event.sig = std::string(128, 'c');
  event.kind = 1;
  event.content = std::string(200, 'x');
  for (auto _ : state) registry.notifyListeners(event, nostr::EventStrings::kClassic);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * subscribers));
  state.counters["messages/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * subscribers), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NotifyListeners)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
