#include "bridge/web/web_handlers.h"

#include "bridge/core/query_string.h"
#include "bridge/web/answer_later.h"
#include "bridge/web/api_registration.h"
#include "bridge/web/blocked_clients.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/registry_outage.h"
#include "bridge/web/web_context.h"
#include "bridge/web/web_page_body.h"

namespace bridge {

namespace {

void answer(quobin::HttpResponse& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
}

}  // namespace

void handleWebpage(const WebContext& web, const quobin::HttpRequest&,
                   quobin::HttpResponse& response) {
  // The rows are walked while the page goes out, after its status: ask once before it.
  const nostr::Status reachable = registryReadable(web.registry);
  if (!reachable && isRegistryOutage(reachable.error())) {
    setOutageRetryAfter(response);
    return answer(response, 503, std::string(kRegistryUnavailable));
  }
  response.status = 200;
  response.SetHeader("Content-Type", "text/html");
  response.bodyProducer = WebPageBody(web.registry, web.page);
}

void handleCreateFeed(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response) {
  quobin::answerNow(
      [&web](const quobin::HttpRequest& asked, quobin::HttpResponder responder) {
        handleCreateFeed(web, asked, std::move(responder));
      },
      request, response);
}

void handleCreateFeed(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponder responder) {
  if (auto refused = refuseRegistration(web, request, responder.Response())) {
    answer(responder.Response(), refused->status, std::move(refused->message));
    return responder.Answer();
  }
  auto registering = web.registrar.StartRegister(
      firstQueryValue(request.query, "url").value_or(""), blockingStepsOf(responder),
      [responder](RegistrationResult registered) {
        if (!registered) {
          using Kind = RegistrationFailure::Kind;
          const Kind kind = registered.error().kind;
          const int status = kind == Kind::kNoFeed || kind == Kind::kBadFeed ||
                                     kind == Kind::kTooLong || kind == Kind::kNotUrl
                                 ? 400
                             : kind == Kind::kUnavailable ? 503
                                                          : 500;
          answer(responder.Response(), status, registered.error().message);
        } else {
          answer(responder.Response(), 200,
                 "url   : " + registered->url + "\npubkey: " + registered->pubkey);
        }
        responder.Answer();
      });
  cancelWhenGone(responder, registering);
}

}  // namespace bridge
