#include "bridge/relay.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bridge/env_config.h"
#include "bridge/update_pass.h"
#include "bridge/web_handlers.h"
#include "framework/server.h"

namespace bridge {

namespace {

void logAndExit(ProcessLog& log, std::string_view message) {
  log.Print(message);
  // Other threads may be running; end without running destructors under them.
  std::fflush(nullptr);
  // _Exit need not write out buffered stdio output, hence the flush before it.
  std::_Exit(1);
}

}  // namespace

Relay::Relay(RelaySettings settings)
    : settings_(std::move(settings)),
      signer_(settings_.signatureCacheEntries),
      store_(*this) {
  if (!settings_.fatal) {
    ProcessLog* log = settings_.log;
    settings_.fatal = [log](std::string_view message) { logAndExit(*log, message); };
  }
}

Relay::~Relay() {
  // Unblock a pending put, then stop and join the update task.
  updates_.Close();
  if (updateTask_.joinable()) {
    updateTask_.request_stop();
    updateTask_.join();
  }
}

bool Relay::AcceptEvent(const nostr::Event&) { return false; }

std::string Relay::Name() { return kRelayName; }

nostr::Status Relay::Init() {
  auto secret = requiredEnv("SECRET");
  if (!secret) {
    return std::unexpected(nostr::Error::Wrap("failed to process env config", secret.error()));
  }
  Secret_ = std::move(*secret);
  auto db = FeedRegistry::Open(settings_.registryDirectory);
  if (!db) {
    const std::string message = "failed to open db: " + db.error().message();
    settings_.fatal(message);
    return nostr::Fail(message);
  }
  db_ = std::move(*db);
  updateTask_ = std::jthread([this](std::stop_token stop) { runUpdateTask(stop); });
  return {};
}

void Relay::OnInitialized(quobin::Server& server) {
  server.Router().Handle("/", [this](const quobin::HttpRequest& request,
                                     quobin::HttpResponse& response) {
    handleWebpage(*this, request, response);
  });
  server.Router().Handle("/create", [this](const quobin::HttpRequest& request,
                                           quobin::HttpResponse& response) {
    handleCreateFeed(*this, request, response);
  });
}

quobin::Storage& Relay::Storage() { return store_; }

quobin::EventQueue& Relay::InjectEvents() { return updates_; }

std::vector<nostr::Filter> Relay::listeningFilters() const {
  if (settings_.listeningFilters) return settings_.listeningFilters();
  return quobin::GetListeningFilters();
}

void Relay::runUpdateTask(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // Wakes early only when the relay is being destroyed.
  wake.wait_for(lock, stop, settings_.updateDelay, [] { return false; });
  if (stop.stop_requested()) return;
  lock.unlock();
  runUpdatePass(*this);
}

}  // namespace bridge
