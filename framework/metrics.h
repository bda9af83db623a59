#pragma once
// What the framework counts, for a relay that reports metrics. The framework tells the one
// installed sink (a sink that does nothing until SetMetricsSink) from any thread, often under
// its own locks: implementations must be thread-safe, cheap and never call back into the
// framework. Free of any metrics library, so the framework depends on none.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quobin {

// Why a WebSocket upgrade was refused: MAX_CONNECTIONS, the client address's own bound, or the
// address being blocked.
enum class ConnectionRefusal { kTotalLimit, kPerAddress, kBlocked };

class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  virtual void ConnectionOpened() {}
  virtual void ConnectionClosed() {}
  // Live subscriptions added (positive) or ended (negative).
  virtual void SubscriptionsChanged(int64_t /*delta*/) {}
  // One client message of `type`: "REQ", "CLOSE", "EVENT" or "other".
  virtual void MessageReceived(std::string_view /*type*/) {}
  // `count` relay messages of `type`: "EVENT", "EOSE", "OK" or "NOTICE".
  virtual void MessagesSent(std::string_view /*type*/, uint64_t /*count*/) {}
  // From a REQ's arrival at its task to its last EOSE.
  virtual void ReqAnswered(std::chrono::steady_clock::duration /*elapsed*/) {}
  // How long a task waited in a worker pool's queue before a worker took it.
  virtual void TaskWaited(std::chrono::steady_clock::duration /*waited*/) {}
  // Worker threads started (positive) or ended (negative), in every pool.
  virtual void WorkerThreadsChanged(int64_t /*delta*/) {}
  // An upgrade refused before it became a connection.
  virtual void ConnectionRefused(ConnectionRefusal /*why*/) {}
  // One HTTP request the router answered (WebSocket upgrades aside): the template of its route
  // ("/api/feeds/{key}", or PathRouter::RouteOf's names for none), so the values stay few.
  virtual void HttpRequestServed(std::string_view /*route*/, int /*status*/) {}
};

// The installed sink.
MetricsSink& metricsSink();
// Installs `sink` (nullptr: the one that does nothing). Call before serving; the sink must stay
// alive as long as the framework may call it.
void SetMetricsSink(MetricsSink* sink);

}  // namespace quobin
