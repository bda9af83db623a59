#include "framework/client_messages.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "framework/metrics.h"
#include "framework/relay_messages.h"
#include "framework/storage/errors.h"
#include "nostr/json_reader.h"

namespace quobin {
namespace {

using Elements = std::vector<std::string_view>;
constexpr std::size_t kReservedFilters = 16;
// What a parked REQ counts against the parking budget beside the text of its filters: its
// request, the storage's prepared object, a download's place.
constexpr std::size_t kParkedShare = 1024;
// How a message handler ends: the notice to send at the end of the task ("" for none), or
// parked (a REQ that waits for its storage; resumeClientMessage sends its notice).
struct HandlerEnd {
  HandlerEnd(std::string text = {}) : notice(std::move(text)) {}
  HandlerEnd(const char* text) : notice(text) {}
  static HandlerEnd Parked() {
    HandlerEnd end;
    end.parked = true;
    return end;
  }
  std::string notice;
  bool parked = false;
};
using MessageHandler = HandlerEnd (*)(const ClientContext&, const Elements&);

void sendOk(const ClientContext& context, std::string_view id, bool accepted,
            std::string_view message) {
  (void)context.ws.WriteJSON(okMessage(id, accepted, message));
  metricsSink().MessagesSent("OK", 1);
}

std::string stringElement(std::string_view raw) {
  return nostr::parseJsonString(raw).value_or(std::string());
}

// The answer of a streaming query, written in groups as it comes: the writer gets a batch at a
// time, and no more than one group waits here.
class ReplySink final : public EventSink {
 public:
  ReplySink(Subscriber& ws, std::string_view id, int64_t limit) : ws_(ws), id_(id), limit_(limit) {}

  bool Send(const Event& event) override {
    if (!open()) return false;
    // The streamed answer is written by the classic rule in every mode, as it always has been
    // (the collected answer below follows the relay's rule).
    pending_.push_back(eventMessage(id_, event, nostr::EventStrings::kClassic));
    pendingBytes_ += pending_.back().size();
    ++sent_;
    if (pending_.size() >= kGroupMessages || pendingBytes_ >= kGroupBytes) flush();
    return open();
  }

  bool Wanted() override { return !failed_ && !ws_.Closed(); }
  uint64_t sent() const { return sent_; }

  // The rest of the answer and its EOSE.
  void Finish(std::string eose) {
    pending_.push_back(std::move(eose));
    flush();
  }

 private:
  static constexpr std::size_t kGroupMessages = 256;
  static constexpr std::size_t kGroupBytes = 256 * 1024;

  bool open() const { return !failed_ && (limit_ <= 0 || sent_ < static_cast<uint64_t>(limit_)); }

  void flush() {
    if (pending_.empty()) return;
    if (!ws_.WriteAllJSON(std::move(pending_))) failed_ = true;
    pending_.clear();
    pendingBytes_ = 0;
  }

  Subscriber& ws_;
  const std::string_view id_;
  const int64_t limit_;
  uint64_t sent_ = 0;
  bool failed_ = false;
  std::vector<std::string> pending_;
  std::size_t pendingBytes_ = 0;
};

// Streams one filter's answer with `stream` and ends it with its EOSE.
template <typename Stream>
void streamAnswer(const ClientContext& context, const std::string& id, const Filter& filter,
                  Stream&& stream) {
  ReplySink sink(context.ws, id, filter.limit);
  stream(sink);
  sink.Finish(eoseMessage(id));
  metricsSink().MessagesSent("EVENT", sink.sent());
  metricsSink().MessagesSent("EOSE", 1);
}

void subscribe(const ClientContext& context, const std::string& id, nostr::Filters filters,
               std::chrono::steady_clock::time_point started) {
  metricsSink().ReqAnswered(std::chrono::steady_clock::now() - started);
  context.listeners.setListener(id, context.ws, std::move(filters));
}

// The answers of a prepared REQ, its notice, and its subscription when every filter decoded.
std::string answerPrepared(const ClientContext& context, ParkedRequest& request) {
  if (auto refusal = request.prepared ? request.prepared->Refusal() : std::nullopt) {
    (void)context.ws.WriteJSON(closedMessage(request.id, *refusal));
    metricsSink().MessagesSent("CLOSED", 1);
    return std::move(request.notice);
  }
  for (Filter& filter : request.filters) {
    streamAnswer(context, request.id, filter, [&](EventSink& sink) {
      context.preparer->StreamPrepared(filter, *request.prepared, sink);
    });
  }
  if (!request.notice.empty()) return std::move(request.notice);
  subscribe(context, request.id, std::move(request.filters), request.started);
  return {};
}

// A REQ whose storage prepares: every filter is decoded first, then the storage starts what
// they wait for. When it is ready at once the REQ is answered here, else it parks.
HandlerEnd prepareReq(const ClientContext& context, std::string id, const Elements& elements,
                      std::chrono::steady_clock::time_point started) {
  auto request = std::make_shared<ParkedRequest>();
  request->id = std::move(id);
  request->started = started;
  request->filters.reserve(std::min<std::size_t>(elements.size() - 2, kReservedFilters));
  request->weight = kParkedShare;
  for (std::size_t i = 2; i < elements.size(); ++i) {
    request->weight += elements[i].size();
    auto decoded = nostr::decodeFilter(elements[i]);
    // The filters before it are still answered, as when each is answered as it is decoded.
    if (!decoded) {
      request->notice = "failed to decode filter";
      break;
    }
    request->filters.push_back(std::move(*decoded));
  }
  request->prepared = context.preparer->Prepare(request->filters, readyFor(request));
  if (request->ReadyCame()) {
    (void)request->Arrive();
    return answerPrepared(context, *request);
  }
  switch (context.parking->Park(request)) {
    case RequestParking::Parked::kClosed:
      return {};
    case RequestParking::Parked::kNoRoom:
      request->WaitForReady();
      break;
    case RequestParking::Parked::kYes:
      if (!request->Arrive()) return HandlerEnd::Parked();
      context.parking->Unpark(*request);  // ready came meanwhile
      break;
  }
  return answerPrepared(context, *request);
}

HandlerEnd handleReq(const ClientContext& context, const Elements& elements) {
  const auto started = std::chrono::steady_clock::now();
  std::string id = stringElement(elements[1]);
  if (id.empty()) return "REQ has no <id>";
  if (context.preparer != nullptr && context.parking != nullptr) {
    return prepareReq(context, std::move(id), elements, started);
  }
  nostr::Filters filters;
  // The count comes from the client: 512 KB of "0," would reserve room for 250,000 filters
  // before the first failed to decode.
  filters.reserve(std::min<std::size_t>(elements.size() - 2, kReservedFilters));
  for (std::size_t i = 2; i < elements.size(); ++i) {
    auto decoded = nostr::decodeFilter(elements[i]);
    if (!decoded) return "failed to decode filter";
    Filter& filter = filters.emplace_back(std::move(*decoded));
    if (context.querier != nullptr) context.querier->BeforeQuery(filter);
    // A storage that streams is asked so unless the relay wants to see the whole answer.
    auto* streamer =
        context.querier == nullptr ? dynamic_cast<StreamingQuerier*>(&context.storage) : nullptr;
    if (streamer != nullptr) {
      streamAnswer(context, id, filter,
                   [&](EventSink& sink) { streamer->StreamEvents(filter, sink); });
      continue;
    }
    auto events = context.storage.QueryEvents(filter);
    if (!events) {
      context.log.Errorf("store: " + events.error().message());
      continue;
    }
    if (context.querier != nullptr) context.querier->AfterQuery(*events, filter);
    std::size_t count = events->size();
    if (filter.limit > 0 && static_cast<uint64_t>(filter.limit) < count) {
      count = static_cast<std::size_t>(filter.limit);
    }
    std::vector<std::string> replies;
    replies.reserve(count + 1);
    for (std::size_t k = 0; k < count; ++k) {
      replies.push_back(eventMessage(id, (*events)[k], context.rules.strings));
    }
    replies.push_back(eoseMessage(id));
    (void)context.ws.WriteAllJSON(std::move(replies));
    metricsSink().MessagesSent("EVENT", count);
    metricsSink().MessagesSent("EOSE", 1);
  }
  subscribe(context, id, std::move(filters), started);
  return {};
}

HandlerEnd handleClose(const ClientContext& context, const Elements& elements) {
  std::string id = stringElement(elements[1]);
  if (id.empty()) return "CLOSE has no <id>";
  context.listeners.removeListenerId(context.ws, id);
  return {};
}

// Deletes each event that an "e" tag of the deletion request `event` names, with the deleter's
// hooks around each; stops at the first failing deletion and returns its error.
nostr::Status deleteTaggedEvents(Storage& storage, AdvancedDeleter* deleter, const Event& event) {
  for (const nostr::Tag& tag : event.tags) {
    if (tag.size() < 2 || tag[0] != "e") continue;
    if (deleter != nullptr) deleter->BeforeDelete(tag[1], event.pubkey);
    if (auto deleted = storage.DeleteEvent(tag[1], event.pubkey); !deleted) return deleted;
    if (deleter != nullptr) deleter->AfterDelete(tag[1], event.pubkey);
  }
  return {};
}

// Under rules that answer every event, a storage's refusal that already says why in a prefix
// of its own keeps that one prefix; otherwise it is reported as the relay's error.
std::string deletionRefusal(const EventRules& rules, const std::string& message) {
  if (rules.answerEveryEvent) {
    for (std::string_view prefix : {kErrorPrefix, kInvalidPrefix, kBlockedPrefix}) {
      if (message.starts_with(prefix)) return message;
    }
  }
  return std::string(kErrorPrefix) + message;
}

// A deletion request through the connection's storage; a failing deletion is answered. Returns
// whether it answered.
bool deleteTagged(const ClientContext& context, const Event& event) {
  auto deleted = deleteTaggedEvents(context.storage, context.deleter, event);
  if (deleted) return false;
  sendOk(context, event.id, false, deletionRefusal(context.rules, deleted.error().message()));
  return true;
}

// The OK for a deletion request that no failed deletion answered: refused like any other event
// when the relay refuses events, else accepted.
void answerDeletion(const ClientContext& context, const Event& event) {
  if (!context.relay.AcceptEvent(event)) {
    sendOk(context, event.id, false, std::string(kBlockedPrefix) + "event blocked by relay");
  } else {
    sendOk(context, event.id, true, "");
  }
}

HandlerEnd handleEvent(const ClientContext& context, const Elements& elements) {
  auto event = nostr::decodeEvent(elements[1]);
  if (!event) return "failed to decode event: " + event.error().message();
  event->id = nostr::eventId(*event, context.rules.strings);
  auto valid = nostr::verifySignature(*event, context.rules.strings);
  if (!valid) {
    sendOk(context, event->id, false, std::string(kErrorPrefix) + "failed to verify signature");
    return {};
  }
  if (!*valid) {
    sendOk(context, event->id, false, std::string(kInvalidPrefix) + "signature is invalid");
    return {};
  }
  if (event->kind == nostr::kKindDeletion) {
    const bool answered = deleteTagged(context, *event);
    if (!answered && context.rules.answerEveryEvent) {
      answerDeletion(context, *event);
    }
    return {};
  }
  auto [accepted, message] = AddEvent(context.listeners, context.relay, *event);
  sendOk(context, event->id, accepted, message);
  return {};
}

HandlerEnd handleUnknown(const ClientContext& context, const std::string& type,
                         const Elements& elements) {
  auto* custom = dynamic_cast<CustomWebSocketHandler*>(&context.relay);
  if (custom == nullptr) return "unknown message type " + type;
  std::vector<std::string> raw(elements.begin(), elements.end());
  custom->HandleUnknownType(context.ws, type, raw);
  return {};
}

struct MessageType {
  std::string_view name;
  MessageHandler handler;
};
constexpr std::array<MessageType, 3> kMessageTypes = {{
    {"REQ", handleReq},
    {"CLOSE", handleClose},
    {"EVENT", handleEvent},
}};

HandlerEnd dispatch(const ClientContext& context, const Elements& elements) {
  if (elements.size() < 2) return "request has less than 2 parameters";
  std::string type = stringElement(elements[0]);
  for (const MessageType& known : kMessageTypes) {
    if (known.name != type) continue;
    metricsSink().MessageReceived(known.name);
    return known.handler(context, elements);
  }
  metricsSink().MessageReceived("other");
  return handleUnknown(context, type, elements);
}

// A deletion request through the relay's storage, for events published with AddEvent.
std::pair<bool, std::string> deleteThroughStorage(Storage& storage, const Event& event) {
  auto deleted = deleteTaggedEvents(storage, dynamic_cast<AdvancedDeleter*>(&storage), event);
  if (!deleted) {
    return {false, std::string(kErrorPrefix) + "failed to delete: " + deleted.error().message()};
  }
  return {true, {}};
}

void sendNotice(const ClientContext& context, const std::string& notice) {
  if (notice.empty()) return;
  (void)context.ws.WriteJSON(noticeMessage(notice));
  metricsSink().MessagesSent("NOTICE", 1);
}

}  // namespace

bool handleClientMessage(const ClientContext& context, std::string_view message) {
  std::optional<Elements> elements = nostr::parseArrayElements(message);
  if (!elements) return true;
  HandlerEnd end = dispatch(context, *elements);
  if (end.parked) return false;
  sendNotice(context, end.notice);
  return true;
}

void resumeClientMessage(const ClientContext& context, ParkedRequest& request) {
  sendNotice(context, answerPrepared(context, request));
}

EventRules eventRulesOf(Relay& relay) {
  auto* dialect = dynamic_cast<EventDialect*>(&relay);
  return dialect != nullptr ? dialect->Rules() : EventRules{};
}

std::pair<bool, std::string> AddEvent(ListenerRegistry& listeners, Relay& relay,
                                      const Event& event) {
  Storage& storage = relay.Storage();
  if (event.kind == nostr::kKindDeletion) return deleteThroughStorage(storage, event);
  if (!relay.AcceptEvent(event))
    return {false, std::string(kBlockedPrefix) + "event blocked by relay"};
  if (!nostr::isEphemeralKind(event.kind)) {
    auto* saver = dynamic_cast<AdvancedSaver*>(&storage);
    if (saver != nullptr) saver->BeforeSave(event);
    auto saved = storage.SaveEvent(event);
    if (!saved) {
      // Only the duplicate value itself counts; an error that merely shares its text fails.
      if (saved.error().Is(storage::ErrDuplicateEvent)) return {true, saved.error().message()};
      return {false, std::string(kErrorPrefix) + "failed to save: " + saved.error().message()};
    }
    if (saver != nullptr) saver->AfterSave(event);
  }
  // Before the OK goes out, so a subscribed publisher sees its EVENT first.
  listeners.notifyListeners(event, eventRulesOf(relay).strings);
  return {true, {}};
}

}  // namespace quobin
