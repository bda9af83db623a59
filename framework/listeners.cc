#include "framework/listeners.h"

#include "framework/distinct_filters.h"
#include "framework/metrics.h"
#include "framework/relay_messages.h"
#include "nostr/json_writer.h"

namespace quobin {

void ListenerRegistry::setListener(const std::string& id, Subscriber& ws, nostr::Filters filters) {
  std::string eventHead;
  nostr::appendMessageEscaped(eventHead, eventMessageHead(id));
  nostr::MutexLock lock(listenersMu_);
  if (ws.retired_) return;
  auto& subscriptions = listeners_[&ws];
  if (!subscriptions.contains(id)) metricsSink().SubscriptionsChanged(1);
  subscriptions[id] = Listener{std::move(filters), std::move(eventHead)};
}

void ListenerRegistry::removeListenerId(Subscriber& ws, const std::string& id) {
  nostr::MutexLock lock(listenersMu_);
  auto found = listeners_.find(&ws);
  if (found == listeners_.end()) return;
  if (found->second.erase(id) > 0) metricsSink().SubscriptionsChanged(-1);
  if (found->second.empty()) listeners_.erase(found);
}

void ListenerRegistry::removeListener(Subscriber& ws) {
  nostr::MutexLock lock(listenersMu_);
  ws.retired_ = true;
  auto found = listeners_.find(&ws);
  if (found == listeners_.end()) return;
  metricsSink().SubscriptionsChanged(-static_cast<int64_t>(found->second.size()));
  listeners_.erase(found);
}

void ListenerRegistry::notifyListeners(const nostr::Event& event, nostr::EventStrings strings) {
  // Serialised and escaped once; every subscription's message shares these bytes.
  std::string json;
  nostr::appendEncodedEvent(json, event, strings);
  std::string escaped;
  escaped.reserve(json.size() + 16);
  nostr::appendMessageEscaped(escaped, json);
  auto shared = std::make_shared<const std::string>(std::move(escaped));

  uint64_t sent = 0;
  nostr::MutexLock lock(listenersMu_);
  for (auto& [ws, subscriptions] : listeners_) {
    for (const auto& [id, listener] : subscriptions) {
      for (const nostr::Filter& filter : listener.filters) {
        if (!nostr::filterMatches(filter, &event)) continue;
        (void)ws->WriteEventShared(listener.eventHead, shared);
        ++sent;
        break;
      }
    }
  }
  if (sent > 0) metricsSink().MessagesSent("EVENT", sent);
}

std::vector<nostr::Filter> ListenerRegistry::ListeningFilters() {
  // Copied out under the lock, compared outside it: the comparison never stalls a REQ, a
  // close or a new connection.
  std::vector<nostr::Filter> all;
  {
    nostr::MutexLock lock(listenersMu_);
    all.reserve(2 * listeners_.size());
    for (const auto& [ws, subscriptions] : listeners_) {
      for (const auto& [id, listener] : subscriptions) {
        all.insert(all.end(), listener.filters.begin(), listener.filters.end());
      }
    }
  }
  return distinctFilters(all);
}

void runInjector(ListenerRegistry& registry, EventQueue& queue, nostr::EventStrings strings) {
  while (std::optional<nostr::Event> event = queue.Take())
    registry.notifyListeners(*event, strings);
}

}  // namespace quobin
