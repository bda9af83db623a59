#include "bridge/web/api_opml.h"

#include <atomic>
#include <thread>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/web/api_feeds.h"
#include "bridge/web/api_json.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/opml_reader.h"
#include "bridge/web/opml_writer.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/registration_slots.h"
#include "bridge/web/registration_status.h"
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

std::string importOne(const WebContext& web, const OpmlFeed& feed, const std::string& address) {
  std::string out = "{";
  appendJsonMember(out, "xmlUrl", feed.xmlUrl);
  registrationSlots().Acquire(address);
  auto registered = web.registrar.Register(feed.xmlUrl);
  int status = 201;
  if (!registered)
    status = registrationFailureStatus(registered.error(), feed.xmlUrl, web.discovery);
  registrationSlots().Release(address);
  out += ",\"status\":" + std::to_string(status);
  if (registered) {
    out += ",\"feed\":" + feedRecordJson(web, registered->pubkey, registered->url);
  } else {
    appendJsonMember(out, "error", registered.error().message);
  }
  out += '}';
  return out;
}

}  // namespace

void handleImportOpml(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response) {
  if (request.method != "POST") {
    response.SetHeader("Allow", "POST");
    return answerJsonError(response, 405, "method not allowed");
  }
  if (auto refused = refuseOverBudget(web.registrationBudget, request, response)) {
    return answerJsonError(response, 429, *refused);
  }
  auto feeds = readOpml(request.body);
  if (!feeds) return answerJsonError(response, 400, feeds.error().message());
  std::vector<std::string> results(feeds->size());
  std::atomic<size_t> nextIndex{0};
  {
    std::vector<std::jthread> workers;
    const size_t count = std::min<size_t>(kOpmlConcurrency, feeds->size());
    for (size_t w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (size_t i = nextIndex++; i < feeds->size(); i = nextIndex++) {
          results[i] = importOne(web, (*feeds)[i], request.clientAddress);
        }
      });
    }
  }
  std::string body = "{\"results\":[";
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) body += ',';
    body += results[i];
  }
  body += "]}";
  answerJson(response, 200, std::move(body));
}

void handleExportOpml(const WebContext& web, const quobin::HttpRequest&,
                      quobin::HttpResponse& response) {
  std::vector<OpmlEntry> entries;
  auto walked = web.registry.Walk([&](std::string_view key, std::string_view value) {
    auto entity = decodeEntity(value);
    if (!entity) return;
    std::string title;
    std::string htmlUrl;
    if (auto feed = web.feeds.CachedFeed(entity->URL)) {
      title = feed->Title;
      htmlUrl = feed->Link;
    }
    if (title.empty()) title = web.names.NameOf(key).value_or(entity->URL);
    entries.push_back({entity->URL, std::move(title), std::move(htmlUrl)});
  });
  if (!walked) return answerJsonError(response, 500, walked.error().message());
  response.status = 200;
  response.SetHeader("Content-Type", "text/x-opml; charset=utf-8");
  response.body = writeOpml(entries);
}

}  // namespace bridge
