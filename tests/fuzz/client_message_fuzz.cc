// One client message through the framework's message task, as a reader task would hand it
// over, with a small in-memory relay behind it. Properties: every reply is a JSON array of a
// known type, and a notice, when there is one, is the only notice and the last reply.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/client_messages.h"
#include "framework/listeners.h"
#include "framework/relay_contracts.h"
#include "nostr/json_reader.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using nostr::Status;

// Collects the reply types of one message.
class RecordingSubscriber final : public quobin::Subscriber {
 public:
  Status WriteJSON(std::string_view json) override {
    auto elements = nostr::parseArrayElements(json);
    FUZZ_CHECK(elements.has_value() && !elements->empty());
    auto type = nostr::parseJsonString(elements->front());
    FUZZ_CHECK(type.has_value());
    FUZZ_CHECK(*type == "EVENT" || *type == "EOSE" || *type == "OK" || *type == "NOTICE");
    types.push_back(*type);
    return {};
  }
  Status WriteMessage(MessageType, std::string) override { return {}; }
  Status WriteShared(std::shared_ptr<const std::string>) override { return {}; }
  Status WriteEventShared(std::string, std::shared_ptr<const std::string>) override { return {}; }

  std::vector<std::string> types;
};

class SilentLogger final : public quobin::Logger {
 public:
  void Errorf(std::string_view) override {}
  void Infof(std::string_view) override {}
  void Warningf(std::string_view) override {}
};

// Answers every query with the same three events and keeps nothing.
class FixedStorage final : public quobin::Storage {
 public:
  FixedStorage() {
    for (int i = 0; i < 3; ++i) {
      nostr::Event event;
      event.pubkey = std::string(64, 'a');
      event.kind = i;
      event.created_at = nostr::Timestamp::FromUnix(1700000000 + i);
      event.content = "stored <" + std::to_string(i) + ">";
      event.id = nostr::eventId(event, nostr::EventStrings::kClassic);
      events_.push_back(event);
    }
  }
  Status DeleteEvent(const std::string&, const std::string&) override {
    return nostr::Fail("cannot delete");
  }
  Status Init() override { return {}; }
  nostr::Result<std::vector<nostr::Event>> QueryEvents(nostr::Filter&) override { return events_; }
  Status SaveEvent(const nostr::Event&) override { return {}; }

 private:
  std::vector<nostr::Event> events_;
};

class FuzzRelay final : public quobin::Relay {
 public:
  bool AcceptEvent(const nostr::Event& event) override { return event.kind % 2 == 0; }
  Status Init() override { return {}; }
  std::string Name() override { return "fuzz"; }
  void OnInitialized(quobin::Server&) override {}
  quobin::Storage& Storage() override { return storage_; }

 private:
  FixedStorage storage_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzRelay relay;
  static SilentLogger log;
  static quobin::ListenerRegistry listeners;
  RecordingSubscriber ws;
  const quobin::ClientContext context{ws, relay.Storage(), nullptr, nullptr, relay, log,
                                      {}, listeners};
  quobin::handleClientMessage(context, tavrin_fuzz::asText(data, size));
  for (std::size_t i = 0; i < ws.types.size(); ++i) {
    if (ws.types[i] == "NOTICE") FUZZ_CHECK(i + 1 == ws.types.size());
  }
  // The connection ends here: its subscriptions go with it.
  listeners.removeListener(ws);
  return 0;
}
