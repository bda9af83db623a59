#include "bridge/web/nip05_handler.h"

#include "bridge/core/query_string.h"
#include "bridge/web/api_json.h"
#include "bridge/web/registry_outage.h"
#include "bridge/web/web_context.h"

namespace bridge {

void handleNostrJson(const WebContext& web, const quobin::HttpRequest& request,
                     quobin::HttpResponse& response) {
  std::string body = "{\"names\":{";
  const std::string name = firstQueryValue(request.query, "name").value_or("");
  std::optional<std::string> pubkey;
  if (!name.empty()) {
    auto found = web.names.FindKeyOf(name);
    if (!found && answeredOutage(response, found.error())) return;
    if (found) pubkey = std::move(*found);
  }
  // A banned feed keeps its name for when it is unbanned, unseen meanwhile.
  if (pubkey && web.registry.IsHidden(*pubkey)) pubkey.reset();
  if (pubkey) {
    // The name as stored, which is lower case whatever case was asked for.
    appendJsonMember(body, web.names.NameOf(*pubkey).value_or(name), *pubkey);
    body += "},\"relays\":{";
    appendJsonString(body, *pubkey);
    body += ":[";
    if (web.relayList != nullptr) {
      for (std::size_t i = 0; i < web.relayList->size(); ++i) {
        if (i > 0) body += ',';
        appendJsonString(body, (*web.relayList)[i]);
      }
    } else if (web.publicUrl) {
      appendJsonString(body, web.publicUrl->ws);
    }
    body += ']';
  }
  body += "}}";
  response.SetHeader("Access-Control-Allow-Origin", "*");
  answerJson(response, 200, std::move(body));
}

}  // namespace bridge
