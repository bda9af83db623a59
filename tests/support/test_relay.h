#pragma once
// An in-memory relay for framework integration tests, and a harness that runs the real server
// for it on 127.0.0.1 with an ephemeral port.
//
// TestRelay stores events in memory and answers queries with filterMatches; every behaviour a
// test needs to vary (acceptance, save and delete results, query failures) is a settable hook.
// All of its operations are safe from any thread. Header-only, because it needs the framework
// library, which not every test program links.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/relay_contracts.h"
#include "framework/server.h"
#include "nostr/filter.h"
#include "tests/support/eventually.h"

namespace tavrin_test {

// Records every framework log line; WaitFor bounds its wait.
class CapturingLogger : public quobin::Logger {
 public:
  void Errorf(std::string_view message) override { add("E " + std::string(message)); }
  void Infof(std::string_view message) override { add("I " + std::string(message)); }
  void Warningf(std::string_view message) override { add("W " + std::string(message)); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether a line containing `text` is logged within `timeout`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return findLocked(text); });
  }
  bool Contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return findLocked(text);
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  bool findLocked(std::string_view text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class TestRelay : public quobin::Relay, public quobin::Storage {
 public:
  explicit TestRelay(std::string name = "test-relay") : name_(std::move(name)) {}

  // Hooks; set them before the server starts.
  std::function<bool(const quobin::Event&)> accept = [](const quobin::Event&) { return true; };
  std::function<quobin::Status(const quobin::Event&)> save;  // default: store, duplicates too
  std::function<quobin::Status(const std::string&, const std::string&)> remove;
  std::function<quobin::Status()> init;
  std::function<void(quobin::Server&)> onInitialized;
  // Queries fail with this message when set.
  std::optional<std::string> queryFailure;

  bool AcceptEvent(const quobin::Event& event) override { return accept(event); }
  quobin::Status Init() override { return init ? init() : quobin::Status{}; }
  std::string Name() override {
    std::lock_guard lock(mutex_);
    ++nameCalls_;
    return name_;
  }
  void OnInitialized(quobin::Server& server) override {
    if (onInitialized) onInitialized(server);
    std::lock_guard lock(mutex_);
    addr_ = server.Addr();
    ready_.notify_all();
  }
  quobin::Storage& Storage() override { return *this; }

  quobin::Status DeleteEvent(const std::string& id, const std::string& pubkey) override {
    if (remove) return remove(id, pubkey);
    std::lock_guard lock(mutex_);
    std::erase_if(events_, [&](const quobin::Event& e) { return e.id == id; });
    return {};
  }
  quobin::Result<std::vector<quobin::Event>> QueryEvents(quobin::Filter& filter) override {
    if (queryFailure) return nostr::Fail(*queryFailure);
    std::lock_guard lock(mutex_);
    std::vector<quobin::Event> found;
    for (const auto& event : events_) {
      if (nostr::filterMatches(filter, &event)) found.push_back(event);
    }
    return found;
  }
  quobin::Status SaveEvent(const quobin::Event& event) override {
    if (save) {
      if (auto result = save(event); !result) return result;
    }
    Store(event);
    return {};
  }

  void Store(const quobin::Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<quobin::Event> Stored() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int NameCalls() const {
    std::lock_guard lock(mutex_);
    return nameCalls_;
  }
  // The bound address once OnInitialized ran, waiting at most `timeout`.
  std::optional<std::string> WaitForAddr(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !addr_.empty(); })) return std::nullopt;
    return addr_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::string name_;
  std::string addr_;
  std::vector<quobin::Event> events_;
  int nameCalls_ = 0;
};

// Runs the real server for `relay` on 127.0.0.1:0 on a thread of its own; the destructor shuts
// it down and joins. `logger` receives the framework's log lines.
class RunningServer {
 public:
  RunningServer(TestRelay& relay, std::shared_ptr<CapturingLogger> logger,
                quobin::ServerOptions options = {})
      : server_(quobin::NewServer("127.0.0.1:0", relay, options)), logger_(std::move(logger)) {
    server_->Log = logger_;
    thread_ = std::thread([this] { result_ = server_->Start(); });
    auto addr = relay.WaitForAddr(std::chrono::seconds(10));
    addr_ = addr.value_or("");
  }
  ~RunningServer() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  quobin::Server& server() { return *server_; }
  const quobin::Status& result() const { return result_; }

 private:
  std::unique_ptr<quobin::Server> server_;
  std::shared_ptr<CapturingLogger> logger_;
  std::thread thread_;
  std::string addr_;
  quobin::Status result_;
};

// Waits until the registry of `server` lists a filter equal to each of `filterJsons`. A REQ
// registers its subscription after its last EOSE has gone out, so a client that saw EOSE may be a
// moment early.
inline bool awaitListening(quobin::Server& server,
                           std::initializer_list<std::string_view> filterJsons) {
  return eventually([&] {
    const std::vector<nostr::Filter> live = server.ListeningFilters();
    for (std::string_view json : filterJsons) {
      const auto wanted = nostr::decodeFilter(json);
      if (!wanted) return false;
      bool found = false;
      for (const nostr::Filter& filter : live)
        found = found || nostr::filtersEqual(filter, *wanted);
      if (!found) return false;
    }
    return true;
  });
}

}  // namespace tavrin_test
