#pragma once
// The relay's metrics in the Prometheus text format: what the framework counts (through
// quobin::MetricsSink: connections, refused upgrades, messages, HTTP requests by route and
// status), the feed downloads, registrations by outcome, values read when scraped (registered
// feeds, feed-cache hits and misses, signatures made and reused), the build's version and the
// standard process series (process_sample.h). prometheus-cpp's core holds the registry and
// writes the text; /metrics serves it through our own router.
//
// One per process, made by the program entry before anything runs and installed as the
// framework's sink. Every member is safe from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "framework/metrics.h"

namespace bridge {

class Metrics final : public quobin::MetricsSink {
 public:
  enum class DownloadOutcome { kOk, kHttpError, kFailed, kTimedOut };
  // How a registration ended: a new record, a feed already registered, nothing found behind the
  // URL, a feed that does not parse, refused by the relay's rules (a URL too long), the registry
  // out of reach, another failure (key, store), or the address over its budget.
  enum class RegistrationOutcome {
    kCreated,
    kExists,
    kNoFeed,
    kBadFeed,
    kRefused,
    kUnavailable,
    kFailed,
    kRateLimited,
  };

  Metrics();
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void ConnectionOpened() override;
  void ConnectionClosed() override;
  void SubscriptionsChanged(int64_t delta) override;
  void MessageReceived(std::string_view type) override;
  void MessagesSent(std::string_view type, uint64_t count) override;
  void ReqAnswered(std::chrono::steady_clock::duration elapsed) override;
  void TaskWaited(std::chrono::steady_clock::duration waited) override;
  void WorkerThreadsChanged(int64_t delta) override;
  void ConnectionRefused(quobin::ConnectionRefusal why) override;
  void HttpRequestServed(std::string_view route, int status) override;

  void FeedDownloaded(DownloadOutcome outcome, std::chrono::steady_clock::duration elapsed);
  void Registered(RegistrationOutcome outcome);

  // A value read at each scrape; add them before serving. `name` must be a valid metric name,
  // and a counter's must end in "_total".
  void AddPulledCounter(std::string name, std::string help, std::function<double()> read);
  void AddPulledGauge(std::string name, std::string help, std::function<double()> read);
  // One labelled series of a counter (else a gauge) family; the series of one family are added
  // one after another, with the same help.
  void AddPulledSeries(std::string name, std::string help, bool counter,
                       std::vector<std::pair<std::string, std::string>> labels,
                       std::function<double()> read);

  // Every metric in the text exposition format (version 0.0.4).
  std::string Scrape() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace bridge
