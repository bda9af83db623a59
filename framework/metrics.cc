/*
 * Keeps the process-wide metrics sink pointer and substitutes a do-nothing sink while it is null.
 */
#include "framework/metrics.h"

#include <atomic>

namespace quobin {

namespace {

MetricsSink& nothing() {
  static MetricsSink sink;
  return sink;
}

std::atomic<MetricsSink*> installed{nullptr};

}  // namespace

MetricsSink& metricsSink() {
  MetricsSink* sink = installed.load(std::memory_order_acquire);
  return sink != nullptr ? *sink : nothing();
}

// Release pairs with the acquire load in metricsSink(), so a thread that sees the pointer also
// sees the sink's construction.
void SetMetricsSink(MetricsSink* sink) { installed.store(sink, std::memory_order_release); }

}  // namespace quobin
