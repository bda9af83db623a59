#include "bridge/web/api_feeds.h"

#include <simdjson.h>

#include <charconv>

#include "bridge/core/entity.h"
#include "bridge/core/query_string.h"
#include "bridge/web/api_json.h"
#include "bridge/web/api_registration.h"
#include "bridge/web/blocked_clients.h"
#include "bridge/web/feed_registration.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/registration_status.h"
#include "bridge/web/registry_outage.h"
#include "bridge/web/web_context.h"
#include "nostr/nip19.h"
#include "nostr/text.h"

namespace bridge {

namespace {

constexpr size_t kDefaultPage = 100;
constexpr size_t kMaxPage = 1000;

std::optional<size_t> pageLimit(const quobin::HttpRequest& request) {
  auto text = firstQueryValue(request.query, "limit");
  if (!text) return kDefaultPage;
  size_t limit = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), limit);
  if (error != std::errc() || end != text->data() + text->size() || limit == 0 ||
      limit > kMaxPage) {
    return std::nullopt;
  }
  return limit;
}

void listFeeds(const WebContext& web, const quobin::HttpRequest& request,
               quobin::HttpResponse& response) {
  auto limit = pageLimit(request);
  if (!limit) return answerJsonError(response, 400, "limit must be a whole number from 1 to 1000");
  // Keys after `after`: the smallest key greater than it is `after` and a zero byte.
  std::string from;
  if (auto after = firstQueryValue(request.query, "after")) {
    auto key = feedKeyOf(*after);
    if (!key) {
      return answerJsonError(response, 400,
                             "after must be a feed's public key (64 hex digits or npub)");
    }
    from = *key + '\0';
  }
  std::string body = "{\"feeds\":[";
  std::string last;
  size_t visited = 0;
  // One record beyond the page says whether another page follows.
  bool more = false;
  auto walked =
      web.registry.WalkFrom(from, *limit + 1, [&](std::string_view key, std::string_view value) {
        if (visited == *limit) {
          more = true;
          return;
        }
        ++visited;
        last = key;
        auto entity = decodeEntity(value);
        if (!entity) return;
        if (body.back() != '[') body += ',';
        body += feedRecordJson(web, key, entity->URL);
      });
  if (!walked) {
    if (answeredOutage(response, walked.error())) return;
    return answerJsonError(response, 500, walked.error().message());
  }
  body += ']';
  if (more) {
    appendJsonMember(body, "next", last);
  } else {
    appendJsonNull(body, "next");
  }
  body += '}';
  answerJson(response, 200, std::move(body));
}

void postFeed(const WebContext& web, const quobin::HttpRequest& request,
              const quobin::HttpResponder& responder) {
  quobin::HttpResponse& response = responder.Response();
  auto refuse = [&](int status, std::string_view message) {
    answerJsonError(response, status, message);
    responder.Answer();
  };
  if (auto refused = refuseRegistration(web, request, response)) {
    return refuse(refused->status, refused->message);
  }
  if (request.body.size() > kMaxApiBody) return refuse(400, "the body is larger than 64 KiB");
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(request.body);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS)
    return refuse(400, "the body is not JSON");
  std::string_view url;
  if (root["url"].get(url) != simdjson::SUCCESS) {
    return refuse(400, "expected {\"url\": \"...\"}");
  }
  startRegistration(web, url, responder, [responder](RegistrationAnswer answer) {
    if (answer.feed) {
      answerJson(responder.Response(), answer.status, feedRecordJson(*answer.feed));
    } else {
      answerJsonError(responder.Response(), answer.status, answer.error);
    }
    responder.Answer();
  });
}

}  // namespace

std::optional<std::string> feedKeyOf(std::string_view segment) {
  if (segment.starts_with("npub1")) {
    auto hex = nostr::npubDecode(segment);
    if (!hex) return std::nullopt;
    return *hex;
  }
  auto bytes = nostr::hexDecode(segment);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return nostr::hexEncode(*bytes);
}

FeedRecord feedRecord(const WebContext& web, std::string_view pubkey, std::string_view url) {
  FeedRecord record{.url = std::string(url), .pubkey = std::string(pubkey)};
  nostr::ProfilePointer profile{std::string(pubkey), {}};
  if (web.publicUrl) profile.relays.push_back(web.publicUrl->ws);
  if (auto npub = nostr::npubEncode(pubkey)) record.npub = std::move(*npub);
  if (auto nprofile = nostr::nprofileEncode(profile)) record.nprofile = std::move(*nprofile);
  record.name = web.names.NameOf(pubkey);
  if (auto feed = web.feeds.CachedFeed(record.url)) record.title = feed->Title;
  return record;
}

std::string feedRecordJson(const FeedRecord& record) {
  const auto member = [](std::string& out, std::string_view name,
                         const std::optional<std::string>& value) {
    value ? appendJsonMember(out, name, *value) : appendJsonNull(out, name);
  };
  std::string out = "{";
  appendJsonMember(out, "url", record.url);
  appendJsonMember(out, "pubkey", record.pubkey);
  member(out, "npub", record.npub);
  member(out, "nprofile", record.nprofile);
  member(out, "name", record.name);
  member(out, "title", record.title);
  out += '}';
  return out;
}

std::string feedRecordJson(const WebContext& web, std::string_view pubkey, std::string_view url) {
  return feedRecordJson(feedRecord(web, pubkey, url));
}

void handleApiFeeds(const WebContext& web, const quobin::HttpRequest& request,
                    quobin::HttpResponder responder) {
  if (request.method == "POST") return postFeed(web, request, responder);
  quobin::HttpResponse& response = responder.Response();
  if (request.method == "GET" || request.method == "HEAD") {
    listFeeds(web, request, response);
  } else {
    response.SetHeader("Allow", "GET, HEAD, POST");
    answerJsonError(response, 405, "method not allowed");
  }
  responder.Answer();
}

void handleApiFeed(const WebContext& web, const quobin::HttpRequest& request,
                   quobin::HttpResponse& response) {
  if (request.method != "GET" && request.method != "HEAD") {
    response.SetHeader("Allow", "GET, HEAD");
    return answerJsonError(response, 405, "method not allowed");
  }
  const std::string_view path = request.path;
  auto key = feedKeyOf(path.substr(path.rfind('/') + 1));
  if (!key) return answerJsonError(response, 400, "expected a public key as 64 hex digits or npub");
  auto value = web.registry.Find(*key);
  if (!value) {
    if (answeredOutage(response, value.error())) return;
    return answerJsonError(response, 500, value.error().message());
  }
  std::optional<Entity> entity;
  if (*value) {
    if (auto decoded = decodeEntity(**value)) entity = std::move(*decoded);
  }
  if (!entity) return answerJsonError(response, 404, "no feed with this key");
  answerJson(response, 200, feedRecordJson(web, *key, entity->URL));
}

}  // namespace bridge
