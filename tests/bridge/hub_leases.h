#pragma once
// The program with UPDATES=live and PUBLIC_URL beside local WebSub hubs that each grant the
// lease they are made with (any text, as a hostile hub would send it), and a feed per hub that
// names it: a subscription to all the feeds makes the program subscribe to every hub. Shared
// by the lease fault test and the lease-attack benchmark. Loopback only; every wait bounded.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/bridge/tavrin_process.h"
#include "tests/support/live_feed_server.h"
#include "tests/support/websub_hub.h"

namespace bridge_test {


class HubLeases {
 public:
  // One hub and one feed per lease text.
  explicit HubLeases(const std::vector<std::string>& leases) {
    for (std::size_t i = 0; i < leases.size(); ++i) {
      hubs_.push_back(std::make_unique<tavrin_test::WebSubHub>(leases[i]));
      const std::string path = "/feed" + std::to_string(i);
      tavrin_test::LiveFeed feed;
      feed.extraChannelXml = "<atom:link rel=\"hub\" href=\"" + hubs_.back()->Url() +
                             "\"/><atom:link rel=\"self\" href=\"" + feeds_.Url(path) + "\"/>";
      feed.items.push_back({"id-one", "one", "http://example.com/one", ""});
      feeds_.Publish(path, feed);
      feedDocuments_.push_back(std::move(feed));
    }
  }

  // The program's environment: live updates with the given poll limits, PUBLIC_URL on `port`.
  static std::map<std::string, std::string> Env(int port, int pollMin, int pollMax) {
    return {{"HOST", "127.0.0.1"},
            {"PORT", std::to_string(port)},
            {"SECRET", "hub lease secret"},
            bridge_test::kFetchLoopback,
            {"UPDATES", "live"},
            {"POLL_MIN", std::to_string(pollMin)},
            {"POLL_MAX", std::to_string(pollMax)},
            {"PUBLIC_URL", "http://127.0.0.1:" + std::to_string(port)}};
  }

  // Registers every feed with the program on `port`; the keys, in the order of the leases ("" for
  // a feed not registered).
  std::vector<std::string> Register(int port) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < hubs_.size(); ++i) {
      auto answer = httpGet(port, "/create?url=" + FeedUrl(i));
      const auto at = answer.body.find("pubkey: ");
      keys.push_back(answer.status == 200 && at != std::string::npos ? answer.body.substr(at + 8)
                                                                     : "");
    }
    return keys;
  }

  // A REQ for the notes of all `keys`.
  static std::string NotesOf(const std::string& id, const std::vector<std::string>& keys) {
    std::string req = "[\"REQ\",\"" + id + "\",{\"kinds\":[1],\"authors\":[";
    for (std::size_t i = 0; i < keys.size(); ++i) req += (i ? ",\"" : "\"") + keys[i] + "\"";
    return req + "]}]";
  }

  tavrin_test::WebSubHub& hub(std::size_t i) { return *hubs_[i]; }
  std::size_t size() const { return hubs_.size(); }
  std::string FeedUrl(std::size_t i) const { return feeds_.Url("/feed" + std::to_string(i)); }
  // Feed i as published, with `item` as its newest: what its hub pushes.
  std::string WithNewItem(std::size_t i, const std::string& title) const {
    tavrin_test::LiveFeed feed = feedDocuments_[i];
    feed.items.insert(feed.items.begin(),
                      {"id-" + title, title, "http://example.com/" + title, ""});
    return tavrin_test::rssDocument(feed);
  }
  // Subscription requests over all hubs.
  int SubscribeRequests() const {
    int total = 0;
    for (const auto& hub : hubs_) total += hub->SubscribeRequests();
    return total;
  }

 private:
  std::vector<std::unique_ptr<tavrin_test::WebSubHub>> hubs_;
  tavrin_test::LiveFeedServer feeds_;
  std::vector<tavrin_test::LiveFeed> feedDocuments_;
};

}  // namespace bridge_test
