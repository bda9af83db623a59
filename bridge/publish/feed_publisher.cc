#include "bridge/publish/feed_publisher.h"

namespace bridge {

FeedPublisher::FeedPublisher(
    const std::vector<RelayUrl>& relays, RelayDialer& dialer, PublishSource& source,
    std::string authKey, nostr::EventStrings strings, const nostr::Clock& clock, ProcessLog& log,
    PublishLimits limits, Published published,
    const std::function<std::vector<std::string>(const RelayUrl&)>& missing) {
  for (const RelayUrl& url : relays) {
    std::function<void(const std::string&)> done;
    if (published) done = [published, url](const std::string& feedKey) { published(url, feedKey); };
    targets_.push_back(std::make_unique<PublishTarget>(PublishTargetParts{
        .url = url,
        .dialer = dialer,
        .source = source,
        .authKey = authKey,
        .strings = strings,
        .clock = clock,
        .log = log,
        .limits = limits,
        .published = std::move(done),
    }));
    if (missing) {
      const std::vector<std::string> feeds = missing(url);
      log.Print("publish: " + std::to_string(feeds.size()) + " feeds to send to " + url.text);
      for (const std::string& feedKey : feeds) targets_.back()->PushFeed(feedKey);
    }
  }
  for (auto& target : targets_) target->Start();
}

FeedPublisher::~FeedPublisher() {
  for (auto& target : targets_) target->Stop();
}

void FeedPublisher::FeedRegistered(const std::string& feedKey) {
  for (auto& target : targets_) target->PushFeed(feedKey);
}

void FeedPublisher::NewEvent(const nostr::Event& event) {
  for (auto& target : targets_) target->PushEvent(event);
}

void FeedPublisher::AddMetrics(Metrics& metrics) {
  struct Series {
    const char* name;
    const char* help;
    bool counter;
    uint64_t (*read)(const PublishTarget&);
  };
  static constexpr Series kSeries[] = {
      {"tavrin_publish_sent_total", "Events sent to a relay published to", true,
       [](const PublishTarget& t) { return t.sent(); }},
      {"tavrin_publish_accepted_total", "Events a relay published to accepted", true,
       [](const PublishTarget& t) { return t.accepted(); }},
      {"tavrin_publish_rejected_total", "Events a relay published to refused for good", true,
       [](const PublishTarget& t) { return t.rejected(); }},
      {"tavrin_publish_queued", "Feeds and events waiting for a relay published to", false,
       [](const PublishTarget& t) { return static_cast<uint64_t>(t.queued()); }},
  };
  for (const Series& series : kSeries) {
    for (auto& target : targets_) {
      const PublishTarget* one = target.get();
      metrics.AddPulledSeries(
          series.name, series.help, series.counter, {{"target", one->url().text}},
          [one, read = series.read] { return static_cast<double>(read(*one)); });
    }
  }
}

}  // namespace bridge
