#include "feeds/feed_parser.h"

#include <algorithm>
#include <array>
#include <future>
#include <list>
#include <string_view>
#include <utility>

#include "feeds/feed_reader.h"
#include "fmt/format.h"

namespace feeds {

// One download of a URL and everyone waiting for it. Once every waiter has left, the download
// is cancelled and later callers start a flight of their own.
struct FeedParser::Flight {
  nostr::Mutex mutex;
  std::list<std::shared_ptr<FeedDone>> waiters GUARDED_BY(mutex);
  PendingHandle download GUARDED_BY(mutex);
  bool abandoned GUARDED_BY(mutex) = false;  // every waiter left
  bool landed GUARDED_BY(mutex) = false;     // its waiters have been answered
};

class FeedParser::Waiting final : public PendingCall {
 public:
  Waiting(FeedParser& parser, std::string url, std::shared_ptr<Flight> flight,
          std::shared_ptr<FeedDone> waiter)
      : parser_(parser),
        url_(std::move(url)),
        flight_(std::move(flight)),
        waiter_(std::move(waiter)) {}
  void Cancel() override { parser_.leave(url_, flight_, waiter_); }

 private:
  FeedParser& parser_;
  const std::string url_;
  const std::shared_ptr<Flight> flight_;
  const std::shared_ptr<FeedDone> waiter_;
};

FeedParser::FeedParser(HttpFetcher& client, FeedCache& cache, FeedReading reading, Executor reader)
    : client_(client),
      cache_(cache),
      reading_(reading),
      reader_(reader ? std::move(reader) : [](std::move_only_function<void()> work) { work(); }) {}

nostr::Result<std::shared_ptr<const Feed>> FeedParser::parseFeed(const std::string& url) {
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> arrived = answer->get_future();
  requestFeed(url, [answer](Answer feed) { answer->set_value(std::move(feed)); });
  return arrived.get();
}

PendingHandle FeedParser::requestFeed(const std::string& url, FeedDone done) {
  if (auto cached = cache_.Lookup(url)) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    done(std::move(cached));
    return nullptr;
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  auto waiter = std::make_shared<FeedDone>(std::move(done));
  bool first = false;
  std::shared_ptr<Flight> flight = join(url, waiter, first);
  if (first) {
    // A download that ended just before this call began has filled the cache.
    if (auto cached = cache_.Lookup(url)) {
      land(url, flight, cached);
    } else {
      download(url, flight);
    }
    nostr::MutexLock lock(flight->mutex);
    if (flight->landed) return nullptr;
  }
  return std::make_shared<Waiting>(*this, url, std::move(flight), std::move(waiter));
}

std::shared_ptr<FeedParser::Flight> FeedParser::join(const std::string& url,
                                                     const std::shared_ptr<FeedDone>& waiter,
                                                     bool& first) {
  nostr::MutexLock lock(mutex_);
  std::shared_ptr<Flight>& slot = flights_[url];
  if (slot) {
    nostr::MutexLock joined(slot->mutex);
    if (!slot->abandoned) {
      slot->waiters.push_back(waiter);
      return slot;
    }
  }
  slot = std::make_shared<Flight>();
  nostr::MutexLock started(slot->mutex);
  slot->waiters.push_back(waiter);
  first = true;
  return slot;
}

void FeedParser::download(const std::string& url, const std::shared_ptr<Flight>& flight) {
  PendingHandle handle =
      client_.StartGet(url, [this, url, flight](nostr::Result<HttpResponse> response) {
        reader_([this, url, flight, response = std::move(response)]() mutable {
          land(url, flight, readAndCache(url, std::move(response)));
        });
      });
  if (!handle) return;
  {
    nostr::MutexLock lock(flight->mutex);
    if (!flight->abandoned) {
      if (!flight->landed) flight->download = std::move(handle);
      return;
    }
  }
  handle->Cancel();  // every waiter left while it was being started
}

FeedParser::Answer FeedParser::readAndCache(const std::string& url,
                                            nostr::Result<HttpResponse> response) {
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return nostr::Fail("http error: " + response->StatusLine());
  }
  auto feed = readFeed(response->body, reading_.dates);
  if (!feed) return std::unexpected(feed.error());
  // Only a note without a description reads its item's content; the cache holds no other.
  dropUnreadContents(*feed, reading_);
  auto shared = std::make_shared<const Feed>(std::move(*feed));
  cache_.Store(url, shared);
  return shared;
}

void FeedParser::land(const std::string& url, const std::shared_ptr<Flight>& flight,
                      const Answer& answer) {
  {
    nostr::MutexLock lock(mutex_);
    if (auto found = flights_.find(url); found != flights_.end() && found->second == flight) {
      flights_.erase(found);
    }
  }
  std::list<std::shared_ptr<FeedDone>> waiters;
  {
    nostr::MutexLock lock(flight->mutex);
    flight->landed = true;
    flight->download.reset();
    waiters.swap(flight->waiters);
  }
  for (const auto& waiter : waiters) (*waiter)(answer);
}

void FeedParser::leave(const std::string& url, const std::shared_ptr<Flight>& flight,
                       const std::shared_ptr<FeedDone>& waiter) {
  PendingHandle download;
  bool last = false;
  {
    nostr::MutexLock lock(flight->mutex);
    auto found = std::find(flight->waiters.begin(), flight->waiters.end(), waiter);
    if (found == flight->waiters.end()) return;  // answered already
    flight->waiters.erase(found);
    last = flight->waiters.empty();
    if (last) {
      flight->abandoned = true;
      download = std::move(flight->download);
    }
  }
  if (last) {
    nostr::MutexLock lock(mutex_);
    if (auto found = flights_.find(url); found != flights_.end() && found->second == flight) {
      flights_.erase(found);
    }
  }
  (*waiter)(nostr::Fail("cancelled"));
  if (download) download->Cancel();
}

}  // namespace feeds
