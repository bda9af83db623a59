#include "bridge/core/prometheus_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <mutex>
#include <vector>

#include "bridge/core/process_sample.h"
#include "bridge/core/version.h"
#include "nostr/thread_annotations.h"

namespace bridge {

namespace {

using prometheus::Counter;
using prometheus::Gauge;
using prometheus::Histogram;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Latencies from a millisecond to a minute.
Histogram::BucketBoundaries latencyBuckets() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

// The counters of one label value each, made once so that counting takes no lock.
template <size_t N>
std::array<Counter*, N> labelled(prometheus::Family<Counter>& family, const char* label,
                                 const std::array<const char*, N>& values) {
  std::array<Counter*, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = &family.Add({{label, values[i]}});
  return out;
}

constexpr std::array<const char*, 4> kReceivedTypes = {"REQ", "CLOSE", "EVENT", "other"};
constexpr std::array<const char*, 4> kSentTypes = {"EVENT", "EOSE", "OK", "NOTICE"};
constexpr std::array<const char*, 4> kOutcomes = {"ok", "http_error", "failed", "timed_out"};
// In the order of RegistrationOutcome and quobin::ConnectionRefusal.
constexpr std::array<const char*, 8> kRegistrationOutcomes = {
    "created", "exists", "no_feed", "bad_feed", "refused", "unavailable", "failed", "rate_limited"};
constexpr std::array<const char*, 3> kRefusals = {"total_limit", "per_address", "blocked"};

template <size_t N>
Counter* byName(const std::array<Counter*, N>& counters, const std::array<const char*, N>& names,
                std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (name == names[i]) return counters[i];
  }
  return counters[N - 1];
}

prometheus::MetricFamily gaugeFamily(std::string name, std::string help, double value) {
  prometheus::ClientMetric metric;
  metric.gauge.value = value;
  return {std::move(name), std::move(help), prometheus::MetricType::Gauge, {metric}};
}

// The standard process series, under the names every Prometheus client library gives them.
void appendProcessFamilies(std::vector<prometheus::MetricFamily>& families) {
  const std::optional<ProcessSample> sample = readProcessSample();
  if (!sample) return;
  prometheus::ClientMetric cpu;
  cpu.counter.value = sample->cpuSeconds;
  families.push_back({"process_cpu_seconds_total",
                      "Total user and system CPU time spent in seconds",
                      prometheus::MetricType::Counter,
                      {cpu}});
  families.push_back(gaugeFamily("process_resident_memory_bytes", "Resident memory size in bytes",
                                 sample->residentBytes));
  families.push_back(gaugeFamily("process_virtual_memory_bytes", "Virtual memory size in bytes",
                                 sample->virtualBytes));
  families.push_back(
      gaugeFamily("process_open_fds", "Number of open file descriptors", sample->openDescriptors));
  families.push_back(gaugeFamily("process_max_fds", "Maximum number of open file descriptors",
                                 sample->maxDescriptors));
  families.push_back(gaugeFamily("process_start_time_seconds",
                                 "Start time of the process since unix epoch in seconds",
                                 sample->startTime));
  families.push_back(
      gaugeFamily("process_threads", "Number of OS threads in the process", sample->threads));
}

struct Pulled {
  std::string name;
  std::string help;
  prometheus::MetricType type;
  std::function<double()> read;
  std::vector<std::pair<std::string, std::string>> labels;  // empty for a series of its own
};

}  // namespace

struct Metrics::Impl {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  Gauge& connections = prometheus::BuildGauge()
                           .Name("tavrin_connections_open")
                           .Help("Open WebSocket connections")
                           .Register(*registry)
                           .Add({});
  Gauge& subscriptions = prometheus::BuildGauge()
                             .Name("tavrin_subscriptions")
                             .Help("Live subscriptions of all connections")
                             .Register(*registry)
                             .Add({});
  std::array<Counter*, 4> received = labelled(prometheus::BuildCounter()
                                                  .Name("tavrin_messages_received_total")
                                                  .Help("Client messages by type")
                                                  .Register(*registry),
                                              "type", kReceivedTypes);
  std::array<Counter*, 4> sent = labelled(prometheus::BuildCounter()
                                              .Name("tavrin_messages_sent_total")
                                              .Help("Relay messages by type")
                                              .Register(*registry),
                                          "type", kSentTypes);
  Counter& eventsSent = prometheus::BuildCounter()
                            .Name("tavrin_events_sent_total")
                            .Help("Events sent to subscriptions, stored or live")
                            .Register(*registry)
                            .Add({});
  Histogram& reqToEose = prometheus::BuildHistogram()
                             .Name("tavrin_req_eose_seconds")
                             .Help("Time from a REQ to its last EOSE")
                             .Register(*registry)
                             .Add({}, latencyBuckets());
  std::array<Counter*, 4> downloads = labelled(prometheus::BuildCounter()
                                                   .Name("tavrin_feed_downloads_total")
                                                   .Help("Feed downloads by outcome")
                                                   .Register(*registry),
                                               "outcome", kOutcomes);
  Histogram& downloadTime = prometheus::BuildHistogram()
                                .Name("tavrin_feed_download_seconds")
                                .Help("Time of a feed download, failed ones included")
                                .Register(*registry)
                                .Add({}, latencyBuckets());
  Gauge& workerThreads = prometheus::BuildGauge()
                             .Name("tavrin_worker_threads")
                             .Help("Threads of the worker pools")
                             .Register(*registry)
                             .Add({});
  Histogram& queueWait = prometheus::BuildHistogram()
                             .Name("tavrin_worker_queue_wait_seconds")
                             .Help("Time a task waited for a worker")
                             .Register(*registry)
                             .Add({}, Histogram::BucketBoundaries{0.0001, 0.0005, 0.001, 0.005,
                                                                  0.01, 0.05, 0.1, 0.5, 1, 5});

  std::array<Counter*, 8> registrations = labelled(prometheus::BuildCounter()
                                                       .Name("tavrin_registrations_total")
                                                       .Help("Feed registrations by outcome")
                                                       .Register(*registry),
                                                   "outcome", kRegistrationOutcomes);
  std::array<Counter*, 3> refused = labelled(prometheus::BuildCounter()
                                                 .Name("tavrin_connections_refused_total")
                                                 .Help("WebSocket upgrades refused, by reason")
                                                 .Register(*registry),
                                             "reason", kRefusals);
  // Labelled by route template and status, both from short fixed lists: few series.
  prometheus::Family<Counter>& httpRequests = prometheus::BuildCounter()
                                                  .Name("tavrin_http_requests_total")
                                                  .Help("HTTP requests by route and status")
                                                  .Register(*registry);
  Gauge& buildInfo = prometheus::BuildGauge()
                         .Name("tavrin_build_info")
                         .Help("The version of the running program")
                         .Register(*registry)
                         .Add({{"version", kVersion}});

  mutable nostr::Mutex pulledMu;
  std::vector<Pulled> pulled GUARDED_BY(pulledMu);
};

Metrics::Metrics() : impl_(std::make_unique<Impl>()) { impl_->buildInfo.Set(1); }
Metrics::~Metrics() = default;

void Metrics::ConnectionOpened() { impl_->connections.Increment(); }
void Metrics::ConnectionClosed() { impl_->connections.Decrement(); }
void Metrics::SubscriptionsChanged(int64_t delta) {
  impl_->subscriptions.Increment(static_cast<double>(delta));
}
void Metrics::MessageReceived(std::string_view type) {
  byName(impl_->received, kReceivedTypes, type)->Increment();
}
void Metrics::MessagesSent(std::string_view type, uint64_t count) {
  if (count == 0) return;
  byName(impl_->sent, kSentTypes, type)->Increment(static_cast<double>(count));
  if (type == "EVENT") impl_->eventsSent.Increment(static_cast<double>(count));
}
void Metrics::ReqAnswered(std::chrono::steady_clock::duration elapsed) {
  impl_->reqToEose.Observe(seconds(elapsed));
}
void Metrics::TaskWaited(std::chrono::steady_clock::duration waited) {
  impl_->queueWait.Observe(seconds(waited));
}
void Metrics::WorkerThreadsChanged(int64_t delta) {
  impl_->workerThreads.Increment(static_cast<double>(delta));
}

void Metrics::FeedDownloaded(DownloadOutcome outcome, std::chrono::steady_clock::duration elapsed) {
  impl_->downloads[static_cast<size_t>(outcome)]->Increment();
  impl_->downloadTime.Observe(seconds(elapsed));
}

void Metrics::Registered(RegistrationOutcome outcome) {
  impl_->registrations[static_cast<size_t>(outcome)]->Increment();
}

void Metrics::ConnectionRefused(quobin::ConnectionRefusal why) {
  impl_->refused[static_cast<size_t>(why)]->Increment();
}

void Metrics::HttpRequestServed(std::string_view route, int status) {
  impl_->httpRequests.Add({{"route", std::string(route)}, {"status", std::to_string(status)}})
      .Increment();
}

void Metrics::AddPulledCounter(std::string name, std::string help, std::function<double()> read) {
  nostr::MutexLock lock(impl_->pulledMu);
  impl_->pulled.push_back(
      {std::move(name), std::move(help), prometheus::MetricType::Counter, std::move(read)});
}

void Metrics::AddPulledGauge(std::string name, std::string help, std::function<double()> read) {
  nostr::MutexLock lock(impl_->pulledMu);
  impl_->pulled.push_back(
      {std::move(name), std::move(help), prometheus::MetricType::Gauge, std::move(read)});
}

void Metrics::AddPulledSeries(std::string name, std::string help, bool counter,
                              std::vector<std::pair<std::string, std::string>> labels,
                              std::function<double()> read) {
  nostr::MutexLock lock(impl_->pulledMu);
  impl_->pulled.push_back({std::move(name), std::move(help),
                           counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge,
                           std::move(read), std::move(labels)});
}

std::string Metrics::Scrape() const {
  std::vector<prometheus::MetricFamily> families = impl_->registry->Collect();
  {
    nostr::MutexLock lock(impl_->pulledMu);
    for (const Pulled& p : impl_->pulled) {
      prometheus::ClientMetric metric;
      if (p.type == prometheus::MetricType::Counter) {
        metric.counter.value = p.read();
      } else {
        metric.gauge.value = p.read();
      }
      for (const auto& [label, value] : p.labels) metric.label.push_back({label, value});
      // Series of one name added one after another share their family.
      if (!p.labels.empty() && !families.empty() && families.back().name == p.name) {
        families.back().metric.push_back(std::move(metric));
        continue;
      }
      families.push_back({p.name, p.help, p.type, {metric}});
    }
  }
  appendProcessFamilies(families);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace bridge
