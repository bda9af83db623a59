#pragma once
// The contracts through which the framework drives a relay.
//
// A relay implements Relay and hands out a Storage; the optional contracts below are found at
// run time with dynamic_cast. The framework holds no lock around calls into the relay or the
// storage and calls them from many worker threads at once (also for one connection), so every
// operation here must be safe to call concurrently.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/event_queue.h"
#include "nostr/error.h"
#include "nostr/event.h"
#include "nostr/filter.h"

namespace quobin {

using nostr::Error;
using nostr::Event;
using nostr::Filter;
using nostr::Result;
using nostr::Status;

class Server;
class WebSocket;

class Logger {
 public:
  virtual ~Logger() = default;
  // Each call writes one line; concurrent lines never interleave. Messages come formatted.
  virtual void Errorf(std::string_view message) = 0;
  virtual void Infof(std::string_view message) = 0;
  virtual void Warningf(std::string_view message) = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual Status DeleteEvent(const std::string& id, const std::string& pubkey) = 0;
  virtual Status Init() = 0;
  // `filter` is the one the subscription keeps afterwards: changes made here stay in force.
  virtual Result<std::vector<Event>> QueryEvents(Filter& filter) = 0;
  // Returns storage::ErrDuplicateEvent itself when the event is already held.
  virtual Status SaveEvent(const Event& event) = 0;
};

class Relay {
 public:
  virtual ~Relay() = default;
  virtual bool AcceptEvent(const Event& event) = 0;
  virtual Status Init() = 0;
  virtual std::string Name() = 0;
  // Called once before serving; the relay adds its routes through server.Router().
  virtual void OnInitialized(Server& server) = 0;
  // The same storage on every call.
  virtual quobin::Storage& Storage() = 0;
};

// How a relay's events are written and its EVENT messages answered.
struct EventRules {
  // The rule of the ids of incoming events and of the JSON form of events sent.
  nostr::EventStrings strings = nostr::EventStrings::kClassic;
  // An OK also for a deletion request that no "e" tag answered (none, or all deleted).
  bool answerEveryEvent = false;
};

// Optional contracts of the relay object.
class EventDialect {
 public:
  virtual ~EventDialect() = default;
  // The same rules on every call; without this contract a relay gets EventRules{}.
  virtual EventRules Rules() = 0;
};
// The rules of `relay`: its own when it implements EventDialect, else the defaults.
EventRules eventRulesOf(Relay& relay);

class Injector {
 public:
  virtual ~Injector() = default;
  // Called once; the framework fans out every event taken from the queue until it is closed.
  virtual EventQueue& InjectEvents() = 0;
};

// The limits a relay announces (NIP-11's "limitation"): only what it enforces.
struct RelayLimitation {
  std::size_t max_message_length = 0;  // 0: not announced
  bool auth_required = false;
  bool payment_required = false;
  bool restricted_writes = false;  // the relay refuses some (or all) events
};

// The relay information document (NIP-11) that Informationer hands out; nip11.h writes it.
struct RelayInformationDocument {
  std::string name;
  std::string description;
  std::string pubkey;
  std::string contact;
  std::optional<std::vector<int>> supported_nips;  // absent is written as null
  std::string software;
  std::string version;
  // Written only when set, "icon" after "contact", "limitation" last.
  std::optional<std::string> icon;
  std::optional<RelayLimitation> limitation;
  // Leaves out the string members that are empty (pubkey, contact, ...), where a document
  // without this writes each of them, empty or not.
  bool omitEmpty = false;
};

// Called on an I/O thread for every NIP-11 request: it must answer from memory, never block.
class Informationer {
 public:
  virtual ~Informationer() = default;
  virtual RelayInformationDocument GetNIP11InformationDocument() = 0;
};

// Client addresses the relay refuses (an operator's block list). Asked on an I/O thread for each
// WebSocket upgrade: it must answer from memory, never block.
class ConnectionGate {
 public:
  virtual ~ConnectionGate() = default;
  virtual bool RefusesAddress(const std::string& address) = 0;
};

class ShutdownAware {
 public:
  virtual ~ShutdownAware() = default;
  virtual void OnShutdown(std::chrono::steady_clock::time_point deadline) = 0;
};

class CustomWebSocketHandler {
 public:
  virtual ~CustomWebSocketHandler() = default;
  // `elements` are the raw JSON texts of all elements of the message, the type included.
  virtual void HandleUnknownType(WebSocket& ws, const std::string& type,
                                 const std::vector<std::string>& elements) = 0;
};

// Optional contracts of the storage object.
class AdvancedSaver {
 public:
  virtual ~AdvancedSaver() = default;
  virtual void AfterSave(const Event& event) = 0;
  virtual void BeforeSave(const Event& event) = 0;
};

class AdvancedDeleter {
 public:
  virtual ~AdvancedDeleter() = default;
  virtual void AfterDelete(const std::string& id, const std::string& pubkey) = 0;
  virtual void BeforeDelete(const std::string& id, const std::string& pubkey) = 0;
};

class AdvancedQuerier {
 public:
  virtual ~AdvancedQuerier() = default;
  virtual void AfterQuery(const std::vector<Event>& events, const Filter& filter) = 0;
  virtual void BeforeQuery(Filter& filter) = 0;
};

// Where a streaming query hands its events, one at a time, as it finds them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `event` as the next one of the answer. False when no more are wanted (the filter's
  // limit is reached, or the connection is gone or too slow): the query then stops.
  virtual bool Send(const Event& event) = 0;
  // False once nothing sent could reach the client; a query asks before each costly step.
  virtual bool Wanted() = 0;
};

// Optional: a storage whose answers go out while they are made, so the memory of one query does
// not grow with its result and a slow reader meets the connection's send bound.
class StreamingQuerier {
 public:
  virtual ~StreamingQuerier() = default;
  // What QueryEvents returns, in the same order, handed to `sink` until it wants no more.
  virtual void StreamEvents(Filter& filter, EventSink& sink) = 0;
};

// What a storage fetched for one REQ before its answer can be streamed (the feeds it downloaded,
// or their errors): the storage's own subclass, held by the framework until the REQ is answered
// or its connection closes. Destroying it cancels whatever is still pending.
class PreparedQuery {
 public:
  virtual ~PreparedQuery() = default;
  // Once ready: why the REQ cannot be answered (what it needs is out of reach), as the message
  // of the CLOSED the framework then sends in place of any answer and subscription ("error:
  // ..."); nullopt: it is answered.
  virtual std::optional<std::string> Refusal() const { return std::nullopt; }
};

// Optional, beside StreamingQuerier: a storage whose answer may have to wait for work done
// elsewhere (a download). The framework then parks the REQ, holding no thread, and resumes it
// on a message worker once the storage is ready.
class PreparingQuerier {
 public:
  using Ready = std::move_only_function<void()>;
  virtual ~PreparingQuerier() = default;
  // Starts what the answer to `filters` waits for. `ready` runs once, when StreamPrepared can
  // answer every filter without waiting: at once, on the calling thread, when nothing has to be
  // waited for; else later, on a thread of the storage's (it must be short). Once the result is
  // destroyed, `ready` may still run, or not. `filters` stay alive and unchanged until the last
  // StreamPrepared call for the result.
  virtual std::unique_ptr<PreparedQuery> Prepare(const nostr::Filters& filters, Ready ready) = 0;
  // What StreamEvents would hand `sink` for `filter` (one of those prepared), answered from
  // `prepared` after its `ready` ran.
  virtual void StreamPrepared(Filter& filter, PreparedQuery& prepared, EventSink& sink) = 0;
};

}  // namespace quobin
