#include "bridge/web/app_routes.h"

#include <string>
#include <utility>

#include "bridge/core/entity.h"
#include "bridge/core/query_string.h"
#include "bridge/web/api_feeds.h"
#include "bridge/web/api_opml.h"
#include "bridge/web/api_registration.h"
#include "bridge/web/app_answers.h"
#include "bridge/web/app_assets.h"
#include "bridge/web/app_page.h"
#include "bridge/web/app_page_body.h"
#include "bridge/web/app_search.h"
#include "bridge/web/context_routes.h"
#include "bridge/web/multipart_form.h"
#include "bridge/web/opml_reader.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/registry_outage.h"
#include "bridge/web/web_context.h"

namespace bridge {

namespace {

constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

void htmlHeaders(quobin::HttpResponse& response, int status) {
  response.status = status;
  response.SetHeader("Content-Type", "text/html; charset=utf-8");
  response.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetHeader("Referrer-Policy", "no-referrer");
}

void answerPage(quobin::HttpResponse& response, int status, std::string page) {
  htmlHeaders(response, status);
  response.body = std::move(page);
}

// The registry out of reach (PostgreSQL down): a page saying so with the API's 503, not a list
// that reads as if nothing were registered.
bool answeredOutage(quobin::HttpResponse& response, const nostr::Error& error) {
  if (!isRegistryOutage(error)) return false;
  answerPage(response, 503,
             appFailurePage(503, "The registry is out of reach", kRegistryUnavailable, ""));
  setOutageRetryAfter(response);
  return true;
}

// The same asked before a page whose rows are read while it goes out, after its status.
bool answeredOutage(const WebContext& web, quobin::HttpResponse& response) {
  const nostr::Status reachable = registryReadable(web.registry);
  return !reachable && answeredOutage(response, reachable.error());
}

AppAddresses addressesOf(const WebContext& web, const quobin::HttpRequest& request) {
  return appAddresses(web.publicUrl, request.Header("Host"));
}

// The registry key of the query's `after`, "" when there is none or it names no key.
std::string afterKey(const quobin::HttpRequest& request) {
  auto after = firstQueryValue(request.query, "after");
  if (!after) return "";
  return feedKeyOf(*after).value_or("");
}

void handleFront(const WebContext& web, const quobin::HttpRequest& request,
                 quobin::HttpResponse& response) {
  if (answeredOutage(web, response)) return;
  htmlHeaders(response, 200);
  response.bodyProducer = AppPageBody(web, addressesOf(web, request), afterKey(request));
}

void handleFeed(const WebContext& web, const quobin::HttpRequest& request,
                quobin::HttpResponse& response) {
  const std::string_view path = request.path;
  auto key = feedKeyOf(path.substr(path.rfind('/') + 1));
  std::optional<Entity> entity;
  if (key) {
    auto value = web.registry.Find(*key);
    if (!value && answeredOutage(response, value.error())) return;
    if (value && *value) {
      if (auto decoded = decodeEntity(**value)) entity = std::move(*decoded);
    }
  }
  if (!entity) {
    return answerPage(
        response, key ? 404 : 400,
        appFailurePage(
            key ? 404 : 400, "No such feed",
            key ? "no feed with this key" : "expected a public key as 64 hex digits or npub", ""));
  }
  answerPage(response, 200,
             appFeedPage(feedRecord(web, *key, entity->URL), addressesOf(web, request), false));
}

void handleSearch(const WebContext& web, const quobin::HttpRequest& request,
                  quobin::HttpResponse& response) {
  std::string query = firstQueryValue(request.query, "q").value_or("");
  if (query.size() > kMaxQueryBytes) query.resize(kMaxQueryBytes);
  const AppAddresses addresses = addressesOf(web, request);
  if (query.empty()) {
    return answerPage(response, 200, appSearchPage(query, SearchPage{}, addresses));
  }
  const nostr::Result<SearchPage> found = searchFeeds(web, query, afterKey(request));
  if (!found && answeredOutage(response, found.error())) return;
  answerPage(response, 200, appSearchPage(query, found, addresses));
}

constexpr char kNotRegistered[] = "The feed was not registered";

void handleRegister(const WebContext& web, const quobin::HttpRequest& request,
                    quobin::HttpResponder responder) {
  const std::string given = firstQueryValue(request.query, "url").value_or("");
  quobin::HttpResponse& response = responder.Response();
  if (auto refused = refuseRegistration(web, request, response)) {
    answerPage(response, refused->status,
               appFailurePage(refused->status, kNotRegistered, refused->message, given));
    return responder.Answer();
  }
  startRegistration(
      web, given, responder,
      [responder, given, addresses = addressesOf(web, request)](RegistrationAnswer answer) {
        answerPage(responder.Response(), answer.status,
                   answer.feed
                       ? appFeedPage(*answer.feed, addresses, true)
                       : appFailurePage(answer.status, kNotRegistered, answer.error, given));
        responder.Answer();
      });
}

constexpr char kNotImported[] = "The file was not imported";

void handleImport(const WebContext& web, const quobin::HttpRequest& request,
                  quobin::HttpResponder responder) {
  quobin::HttpResponse& response = responder.Response();
  const auto refuse = [&](int status, std::string_view message) {
    answerPage(response, status, appFailurePage(status, kNotImported, message, ""));
    responder.Answer();
  };
  if (request.method != "POST") {
    response.SetHeader("Allow", "POST");
    return refuse(405, "method not allowed");
  }
  if (auto refused = refuseRegistration(web, request, response)) {
    return refuse(refused->status, refused->message);
  }
  auto document = formPart(request.Header("Content-Type"), request.body, "opml");
  if (!document) return refuse(400, "expected the upload form with an OPML file");
  auto feeds = readOpml(*document);
  if (!feeds) return refuse(400, feeds.error().message());
  startOpmlImport(
      web, responder, request.clientAddress, std::move(*feeds),
      [responder, addresses = addressesOf(web, request)](std::vector<ImportResult> results) {
        answerPage(responder.Response(), 200, appImportPage(results, addresses));
        responder.Answer();
      });
}

void answerAsset(quobin::HttpResponse& response, std::string_view type, std::string_view body) {
  response.status = 200;
  response.SetHeader("Content-Type", std::string(type));
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.SetHeader("Cache-Control", "max-age=3600");
  response.body = std::string(body);
}

}  // namespace

void addAppPageRoutes(const WebContext& web, quobin::Router& router) {
  // The front page is read from the registry, never from the network, as the classic one.
  route(router, "/", web, handleFront, quobin::RouteWork::kQuick);
  route(router, "/feed/{key}", web, handleFeed, quobin::RouteWork::kMayBlock);
  route(router, "/search", web, handleSearch, quobin::RouteWork::kMayBlock);
  routeLater(router, "/register", web, handleRegister, kRegistrationsRunningPerAddress);
  routeLater(router, "/import", web, handleImport, kImportsRunningPerAddress);
  router.Handle(
      "/app.css",
      [](const quobin::HttpRequest&, quobin::HttpResponse& response) {
        answerAsset(response, "text/css; charset=utf-8", kAppStyleSheet);
      },
      {}, quobin::RouteWork::kQuick);
  router.Handle(
      "/app.js",
      [](const quobin::HttpRequest&, quobin::HttpResponse& response) {
        answerAsset(response, "text/javascript; charset=utf-8", kAppScript);
      },
      {}, quobin::RouteWork::kQuick);
  router.Handle(
      "/app.svg",
      [](const quobin::HttpRequest&, quobin::HttpResponse& response) {
        answerAsset(response, "image/svg+xml", kAppIcon);
      },
      {}, quobin::RouteWork::kQuick);
}

}  // namespace bridge
