#include "bridge/web_handlers.h"

#include "bridge/entity.h"
#include "bridge/feed_keys.h"
#include "bridge/query_string.h"
#include "bridge/relay.h"
#include "feeds/discovery.h"
#include "nostr/text.h"

namespace bridge {

namespace {

void answer(quobin::HttpResponse& response, int status, std::string body) {
  response.status = status;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
}

}  // namespace

void handleWebpage(Relay& relay, const quobin::HttpRequest&, quobin::HttpResponse& response) {
  std::vector<FeedRow> rows;
  // A failed walk shows the rows read so far; records that do not decode are left out.
  (void)relay.registry().Walk([&rows](std::string_view key, std::string_view value) {
    if (auto entity = decodeEntity(value)) rows.push_back(FeedRow{std::string(key), entity->URL});
  });
  response.status = 200;
  response.SetHeader("Content-Type", "text/html");
  response.body = relay.page().Render(rows);
}

void handleCreateFeed(Relay& relay, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response) {
  const std::string given = firstQueryValue(request.query, "url").value_or("");
  const std::string feedURL = feeds::getFeedURL(relay.discovery(), given);
  if (feedURL.empty()) return answer(response, 400, "couldn't find a feed url");
  if (auto feed = relay.feeds().parseFeed(feedURL); !feed) {
    return answer(response, 400, "bad feed: " + feed.error().message());
  }
  auto pubkey = nostr::publicKeyOf(privateKeyFromFeed(relay.secret(), feedURL));
  if (!pubkey) return answer(response, 500, "bad private key: " + pubkey.error().message());
  if (auto saved = relay.registry().Set(*pubkey, encodeEntity(Entity{"", feedURL})); !saved) {
    if (saved.error().Is(ErrStorageUnavailable())) {
      relay.log().Print("registration of " + nostr::quoteText(feedURL) +
                        " failed: " + saved.error().message());
      return answer(response, 503, "registry unavailable, try again later");
    }
    return answer(response, 500, "failure: " + saved.error().message());
  }
  relay.log().Print("saved feed at url " + nostr::quoteText(feedURL) + " as pubkey " + *pubkey);
  answer(response, 200, "url   : " + feedURL + "\npubkey: " + *pubkey);
}

}  // namespace bridge
