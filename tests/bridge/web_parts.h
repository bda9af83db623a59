#pragma once
// What the web handlers are given, wired as the relay wires it, over a memory store and fakes
// (no registration budget, no PUBLIC_URL): for the tests of one handler, which need no relay.

#include <memory>
#include <optional>

#include "bridge/core/feed_keys.h"
#include "bridge/core/prometheus_metrics.h"
#include "bridge/core/public_url.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/nip05_names.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/web_context.h"
#include "bridge/web/web_page.h"
#include "nostr/clock.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/support/memory_store.h"

namespace bridge_test {

class WebParts {
 public:
  WebParts()
      : registry(open(bridge::FeedRegistry::Over(std::make_unique<SharedMemoryStore>(store)))),
        names_(open(bridge::FeedNames::Open(store))),
        registrar_(*registry, *names_, nullptr, keys_, feeds, discovery, log),
        web(bridge::WebContext{
            .registry = *registry,
            .names = *names_,
            .registrar = registrar_,
            .registrationBudget = budget_,
            .page = page,
            .metrics = metrics_,
            .publicUrl = publicUrl_,
            .feeds = feeds,
            .discovery = discovery,
        }) {}

  MemoryStore store;
  FakeFeedSource feeds;
  FakeFetcher discovery;
  RecordingLog log;
  const bridge::WebPage page;

 private:
  template <typename T>
  static std::unique_ptr<T> open(nostr::Result<std::unique_ptr<T>> opened) {
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

  const bridge::FeedKeys keys_{kSecret};
  bridge::RegistrationBudget budget_{0, nostr::SystemClock::Instance()};
  bridge::Metrics metrics_;
  const std::optional<bridge::PublicUrl> publicUrl_;

 public:
  const std::unique_ptr<bridge::FeedRegistry> registry;

 private:
  const std::unique_ptr<bridge::FeedNames> names_;
  bridge::FeedRegistrar registrar_;

 public:
  const bridge::WebContext web;
};

}  // namespace bridge_test
