#pragma once
// A relay that accepts every event, stores nothing and answers every query with no events: for
// tests and load runs that measure or attack the framework itself. Stateless; safe from any
// thread.

#include <string>
#include <utility>
#include <vector>

#include "framework/relay_contracts.h"

namespace tavrin_test {

class NullRelay : public quobin::Relay, public quobin::Storage {
 public:
  explicit NullRelay(std::string name) : name_(std::move(name)) {}

  bool AcceptEvent(const nostr::Event&) override { return true; }
  nostr::Status Init() override { return {}; }
  std::string Name() override { return name_; }
  void OnInitialized(quobin::Server&) override {}
  quobin::Storage& Storage() override { return *this; }

  nostr::Status DeleteEvent(const std::string&, const std::string&) override { return {}; }
  nostr::Result<std::vector<nostr::Event>> QueryEvents(nostr::Filter&) override {
    return std::vector<nostr::Event>{};
  }
  nostr::Status SaveEvent(const nostr::Event&) override { return {}; }

 private:
  const std::string name_;
};

}  // namespace tavrin_test
