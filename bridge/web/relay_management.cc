#include "bridge/web/relay_management.h"

#include <simdjson.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "bridge/web/api_feeds.h"
#include "bridge/web/api_json.h"
#include "bridge/web/web_context.h"

namespace bridge {

namespace {

using List = ModerationList;

struct Call {
  std::string method;
  std::vector<std::string> params;
};

// The methods that change or list one moderation list, and the member that names an entry in
// the list's answer.
struct ListMethods {
  std::string_view add;
  std::string_view remove;
  std::string_view list;
  List which;
  std::string_view member;
};

constexpr std::array<ListMethods, 4> kListMethods = {{
    {"banpubkey", "unbanpubkey", "listbannedpubkeys", List::kPubkeys, "pubkey"},
    {"banevent", "allowevent", "listbannedevents", List::kEvents, "id"},
    {"blockip", "unblockip", "listblockedips", List::kAddresses, "ip"},
    {"blockhost", "unblockhost", "listblockedhosts", List::kHosts, "host"},
}};

constexpr std::string_view kRemoveFeed = "removefeed";

// The absolute URLs a client may have signed for this request: the public address when it is
// set, else the Host header's under each scheme (a proxy in front may have taken TLS off), and
// the WebSocket forms, since management shares the relay's URL. "/" may be written or left out.
std::vector<std::string> requestUrls(const WebContext& web, const quobin::HttpRequest& request) {
  std::vector<std::string> bases;
  if (web.publicUrl) {
    bases = {web.publicUrl->http, web.publicUrl->ws};
  } else if (const std::string_view host = request.Header("Host"); !host.empty()) {
    for (std::string_view scheme : {"http://", "https://", "ws://", "wss://"}) {
      bases.push_back(std::string(scheme) + std::string(host));
    }
  }
  std::vector<std::string> urls;
  for (const std::string& base : bases) {
    urls.push_back(base + request.target);
    if (request.target == "/") urls.push_back(base);
  }
  return urls;
}

// The admin's key, or nullopt after answering 401.
std::optional<std::string> authorise(const Management& management,
                                     const quobin::HttpRequest& request,
                                     quobin::HttpResponse& response) {
  const int64_t now = management.clock.Wall().Unix();
  auto grant = checkNip98Grant(
      AuthorisedRequest{
          .authorization = request.Header("Authorization"),
          .method = request.method,
          .urls = requestUrls(management.web, request),
          .body = request.body,
          .now = now,
      },
      management.admins);
  std::string refusal;
  if (!grant) {
    refusal = grant.error().message();
  } else {
    switch (management.used.Take(grant->identity(), grant->expires(), now)) {
      case UsedAuthorisations::Use::kFirst:
        return std::move(grant->pubkey);
      case UsedAuthorisations::Use::kReplay:
        refusal = "authorisation event was used already";
        break;
      case UsedAuthorisations::Use::kFull:
        refusal = "too many authorisations in the last minute";
        break;
    }
  }
  response.SetHeader("WWW-Authenticate", "Nostr");
  answerJsonError(response, 401, "unauthorized: " + refusal);
  return std::nullopt;
}

std::optional<Call> readCall(std::string_view body) {
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::element root;
  std::string_view method;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS ||
      root["method"].get(method) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Call call{std::string(method), {}};
  simdjson::dom::element params;
  if (root["params"].get(params) != simdjson::SUCCESS) return call;
  simdjson::dom::array array;
  if (params.get(array) != simdjson::SUCCESS) return std::nullopt;
  for (simdjson::dom::element param : array) {
    std::string_view text;
    if (param.get(text) != simdjson::SUCCESS) return std::nullopt;
    call.params.emplace_back(text);
  }
  return call;
}

void answerResult(quobin::HttpResponse& response, std::string_view resultJson) {
  answerJson(response, 200, "{\"result\":" + std::string(resultJson) + "}");
}

void answerError(quobin::HttpResponse& response, std::string_view message) {
  answerJsonError(response, 200, message);
}

std::string supportedMethods() {
  std::string out = "[";
  for (const ListMethods& methods : kListMethods) {
    for (std::string_view name : {methods.add, methods.remove, methods.list}) {
      if (out.size() > 1) out += ',';
      appendJsonString(out, name);
    }
  }
  out += ',';
  appendJsonString(out, kRemoveFeed);
  out += ']';
  return out;
}

std::string listed(const ModerationStore& moderation, const ListMethods& methods) {
  std::string out = "[";
  for (const auto& [entry, reason] : moderation.Entries(methods.which)) {
    if (out.size() > 1) out += ',';
    out += '{';
    appendJsonMember(out, methods.member, entry);
    appendJsonMember(out, "reason", reason);
    out += '}';
  }
  out += ']';
  return out;
}

// Removes the feed's registry record; false when there was none.
nostr::Result<bool> removeFeed(const Management& management, std::string_view given) {
  auto key = normalEntry(List::kPubkeys, given);
  if (!key) return std::unexpected(key.error());
  // Banned feeds read as absent; a removal takes them too.
  const bool there =
      management.web.registry.Get(*key).has_value() || management.moderation.IsBannedPubkey(*key);
  if (!there) return false;
  if (auto erased = management.web.registry.Erase(*key); !erased) {
    return std::unexpected(erased.error());
  }
  if (auto forgotten = management.web.names.Forget(*key); !forgotten) {
    management.log.Print("names: " + forgotten.error().message());
  }
  if (management.web.titles != nullptr) {
    if (auto forgotten = management.web.titles->Forget(*key); !forgotten) {
      management.log.Print("titles: " + forgotten.error().message());
    }
  }
  return true;
}

void runListMethod(const Management& management, const ListMethods& methods, const Call& call,
                   const std::string& admin, quobin::HttpResponse& response) {
  if (call.method == methods.list)
    return answerResult(response, listed(management.moderation, methods));
  if (call.params.empty()) return answerError(response, call.method + " needs a parameter");
  auto entry = normalEntry(methods.which, call.params[0]);
  if (!entry) return answerError(response, entry.error().message());
  const bool adding = call.method == methods.add;
  auto changed = adding ? management.moderation.Add(methods.which, *entry,
                                                    call.params.size() > 1 ? call.params[1] : "")
                        : management.moderation.Remove(methods.which, *entry);
  if (!changed) return answerError(response, "failed to store: " + changed.error().message());
  management.log.Print("moderation: " + admin + " " + call.method + " " + *entry);
  answerResult(response, "true");
}

}  // namespace

void handleManagement(const Management& management, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response) {
  if (request.method != "POST") {
    response.SetHeader("Allow", "POST");
    return answerJsonError(response, 405, "method not allowed");
  }
  const auto admin = authorise(management, request, response);
  if (!admin) return;
  const auto call = readCall(request.body);
  if (!call) {
    return answerJsonError(response, 400,
                           "expected {\"method\":\"...\",\"params\":[\"...\", ...]}");
  }
  if (call->method == "supportedmethods") return answerResult(response, supportedMethods());
  if (call->method == kRemoveFeed) {
    if (call->params.empty()) return answerError(response, "removefeed needs a public key");
    auto removed = removeFeed(management, call->params[0]);
    if (!removed) return answerError(response, removed.error().message());
    if (!*removed) return answerError(response, "no such feed");
    management.log.Print("moderation: " + *admin + " removefeed " + call->params[0]);
    return answerResult(response, "true");
  }
  for (const ListMethods& methods : kListMethods) {
    if (call->method == methods.add || call->method == methods.remove ||
        call->method == methods.list) {
      return runListMethod(management, methods, *call, *admin, response);
    }
  }
  answerError(response, "unsupported method: " + call->method);
}

void handleDeleteFeed(const Management& management, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response) {
  const auto admin = authorise(management, request, response);
  if (!admin) return;
  const std::string_view prefix = "/api/feeds/";
  const std::string key = request.path.substr(prefix.size());
  auto removed = removeFeed(management, key);
  if (!removed) return answerJsonError(response, 400, removed.error().message());
  if (!*removed) return answerJsonError(response, 404, "feed not found");
  management.log.Print("moderation: " + *admin + " removefeed " + key);
  response.status = 204;
}

void addManagementRoutes(const Management& management, quobin::Router& router) {
  router.Handle("/",
                [&management](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
                  handleManagement(management, request, response);
                },
                {{"Content-Type", kManagementContentType, quobin::HeaderMatch::kMediaType}});
  router.Handle("/api/feeds/{key}",
                [&management](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
                  if (request.method == "DELETE") {
                    return handleDeleteFeed(management, request, response);
                  }
                  handleApiFeed(management.web, request, response);
                });
}

}  // namespace bridge
