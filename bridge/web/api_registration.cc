#include "bridge/web/api_registration.h"

#include "bridge/web/answer_later.h"
#include "bridge/web/blocked_clients.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/registration_status.h"
#include "bridge/web/web_context.h"

namespace bridge {

std::optional<RegistrationRefusal> refuseRegistration(const WebContext& web,
                                                      const quobin::HttpRequest& request,
                                                      quobin::HttpResponse& response) {
  if (isBlockedClient(web, request)) {
    return RegistrationRefusal{403, std::string(kBlockedClientMessage)};
  }
  if (auto refused = refuseOverBudget(web.registrationBudget, request, response)) {
    return RegistrationRefusal{429, std::move(*refused)};
  }
  return std::nullopt;
}

void startRegistration(const WebContext& web, std::string_view url,
                       const quobin::HttpResponder& responder,
                       std::function<void(RegistrationAnswer)> done) {
  if (!isHttpUrl(withDefaultScheme(url))) {
    return done({400, std::nullopt, "url must be an http or https URL"});
  }
  auto registering = web.registrar.StartRegister(
      std::string(url), blockingStepsOf(responder),
      [&web, responder, done, given = std::string(url)](RegistrationResult registered) {
        // A success comes on the blocking steps' pool, where the record may be read.
        if (registered) {
          return done({201, feedRecord(web, registered->pubkey, registered->url), ""});
        }
        auto telling = startFailureStatus(registered.error(), given, web.discovery,
                                          [done, cause = registered.error().cause](int status) {
                                            done({status, std::nullopt, cause});
                                          });
        cancelWhenGone(responder, telling);
      });
  cancelWhenGone(responder, registering);
}

}  // namespace bridge
