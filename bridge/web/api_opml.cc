#include "bridge/web/api_opml.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/web/answer_later.h"
#include "bridge/web/api_registration.h"
#include "bridge/web/api_feeds.h"
#include "bridge/web/api_json.h"
#include "bridge/web/blocked_clients.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/opml_reader.h"
#include "bridge/web/opml_writer.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/registration_slots.h"
#include "bridge/web/registration_status.h"
#include "bridge/web/registry_outage.h"
#include "bridge/web/web_context.h"

namespace bridge {

namespace {

// Registrations of every import together, so that many imports at once cannot flood the
// feeds' servers or the worker threads: an import alone runs kOpmlConcurrency at once, as many
// again are left for the other addresses.
RegistrationSlots& registrationSlots() {
  constexpr auto kPerAddress = static_cast<std::size_t>(kOpmlConcurrency);
  static RegistrationSlots slots(2 * kPerAddress, kPerAddress);
  return slots;
}

// The answer's entry of one outline: {"xmlUrl","status","feed"} or {"xmlUrl","status","error"}.
std::string importResultJson(const ImportResult& result) {
  std::string out = "{";
  appendJsonMember(out, "xmlUrl", result.xmlUrl);
  out += ",\"status\":" + std::to_string(result.status);
  if (result.feed) {
    out += ",\"feed\":" + feedRecordJson(*result.feed);
  } else {
    appendJsonMember(out, "error", result.error);
  }
  out += '}';
  return out;
}

// The registrations of one import: kOpmlConcurrency chains, each taking a slot, registering an
// outline, giving the slot back and going on with the next outline, none holding a thread while
// it waits; the answer once every outline has its result. A client that leaves cancels what is
// running, and the outlines not yet begun are skipped.
class Import : public std::enable_shared_from_this<Import> {
 public:
  Import(const WebContext& web, quobin::HttpResponder responder, std::string address,
         std::vector<OpmlFeed> feeds, std::function<void(std::vector<ImportResult>)> done)
      : web_(web),
        responder_(std::move(responder)),
        address_(std::move(address)),
        feeds_(std::move(feeds)),
        done_(std::move(done)),
        results_(feeds_.size()) {}

  void Start() {
    if (feeds_.empty()) return answer();
    responder_.OnGone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->cancelAll();
    });
    const std::size_t chains = std::min<std::size_t>(kOpmlConcurrency, feeds_.size());
    for (std::size_t chain = 0; chain < chains; ++chain) next();
  }

 private:
  void next() {
    std::size_t index = 0;
    {
      nostr::MutexLock lock(mutex_);
      if (begun_ == feeds_.size()) return;
      index = begun_++;
    }
    // Granted on the thread of the registration that freed the slot: the next one begins on
    // the pool.
    registrationSlots().Acquire(address_, [self = shared_from_this(), index] {
      self->responder_.Post([self, index] { self->registerOne(index); });
    });
  }

  void registerOne(std::size_t index) {
    if (responder_.Gone()) return finish(index, ImportResult{});
    auto running = web_.registrar.StartRegister(
        feeds_[index].xmlUrl, blockingStepsOf(responder_),
        [self = shared_from_this(), index](RegistrationResult registered) {
          self->registered(index, std::move(registered));
        });
    nostr::MutexLock lock(mutex_);
    if (running && !results_[index]) running_[index] = running;
  }

  void registered(std::size_t index, RegistrationResult registered) {
    const std::string& xmlUrl = feeds_[index].xmlUrl;
    if (registered) {
      // On the blocking steps' pool, where the record may be read.
      return finish(index, ImportResult{xmlUrl, 201,
                                        feedRecord(web_, registered->pubkey, registered->url), ""});
    }
    auto telling = startFailureStatus(
        registered.error(), xmlUrl, web_.discovery,
        [self = shared_from_this(), index, cause = registered.error().cause](int status) {
          self->finish(index,
                       ImportResult{self->feeds_[index].xmlUrl, status, std::nullopt, cause});
        });
    nostr::MutexLock lock(mutex_);
    if (telling && !results_[index]) running_[index] = telling;
  }

  void finish(std::size_t index, ImportResult result) {
    registrationSlots().Release(address_);
    bool last = false;
    {
      nostr::MutexLock lock(mutex_);
      results_[index] = std::move(result);
      running_.erase(index);
      last = ++finished_ == feeds_.size();
    }
    if (last) return answer();
    next();
  }

  void cancelAll() {
    std::vector<feeds::PendingHandle> running;
    {
      nostr::MutexLock lock(mutex_);
      for (auto& [index, call] : running_) running.push_back(call);
    }
    for (auto& call : running) call->Cancel();
  }

  void answer() {
    std::vector<ImportResult> results;
    {
      nostr::MutexLock lock(mutex_);
      for (auto& result : results_) results.push_back(std::move(*result));
    }
    done_(std::move(results));
  }

  const WebContext& web_;
  const quobin::HttpResponder responder_;
  const std::string address_;
  const std::vector<OpmlFeed> feeds_;
  const std::function<void(std::vector<ImportResult>)> done_;
  nostr::Mutex mutex_;
  std::size_t begun_ GUARDED_BY(mutex_) = 0;
  std::size_t finished_ GUARDED_BY(mutex_) = 0;
  std::vector<std::optional<ImportResult>> results_ GUARDED_BY(mutex_);
  std::unordered_map<std::size_t, feeds::PendingHandle> running_ GUARDED_BY(mutex_);
};

}  // namespace

void startOpmlImport(const WebContext& web, quobin::HttpResponder responder, std::string address,
                     std::vector<OpmlFeed> feeds,
                     std::function<void(std::vector<ImportResult>)> done) {
  std::make_shared<Import>(web, std::move(responder), std::move(address), std::move(feeds),
                           std::move(done))
      ->Start();
}

void handleImportOpml(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponder responder) {
  quobin::HttpResponse& response = responder.Response();
  auto refuse = [&](int status, std::string_view message) {
    answerJsonError(response, status, message);
    responder.Answer();
  };
  if (request.method != "POST") {
    response.SetHeader("Allow", "POST");
    return refuse(405, "method not allowed");
  }
  if (auto refused = refuseRegistration(web, request, response)) {
    return refuse(refused->status, refused->message);
  }
  auto feeds = readOpml(request.body);
  if (!feeds) return refuse(400, feeds.error().message());
  startOpmlImport(web, responder, request.clientAddress, std::move(*feeds),
                  [responder](std::vector<ImportResult> results) {
                    std::string body = "{\"results\":[";
                    for (const ImportResult& result : results) {
                      if (body.back() != '[') body += ',';
                      body += importResultJson(result);
                    }
                    body += "]}";
                    answerJson(responder.Response(), 200, std::move(body));
                    responder.Answer();
                  });
}

void handleExportOpml(const WebContext& web, const quobin::HttpRequest&,
                      quobin::HttpResponse& response) {
  std::vector<OpmlEntry> entries;
  // Without a cached copy, the title and site its last download gave.
  std::map<std::string, FeedTitle, std::less<>> kept;
  if (web.titles != nullptr) {
    auto all = web.titles->All();
    if (!all) {
      if (answeredOutage(response, all.error())) return;
      return answerJsonError(response, 500, all.error().message());
    }
    kept = std::move(*all);
  }
  auto walked = web.registry.Walk([&](std::string_view key, std::string_view value) {
    auto entity = decodeEntity(value);
    if (!entity) return;
    std::string title;
    std::string htmlUrl;
    if (auto feed = web.feeds.CachedFeed(entity->URL)) {
      title = feed->Title;
      htmlUrl = feed->Link;
    } else if (auto it = kept.find(key); it != kept.end()) {
      title = it->second.title;
      htmlUrl = it->second.htmlUrl;
    }
    if (title.empty()) title = web.names.NameOf(key).value_or(entity->URL);
    entries.push_back({entity->URL, std::move(title), std::move(htmlUrl)});
  });
  if (!walked) {
    if (answeredOutage(response, walked.error())) return;
    return answerJsonError(response, 500, walked.error().message());
  }
  response.status = 200;
  response.SetHeader("Content-Type", "text/x-opml; charset=utf-8");
  response.body = writeOpml(entries);
}

}  // namespace bridge
