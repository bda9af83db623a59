#include "bridge/web/app_page_body.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/web/api_feeds.h"
#include "bridge/web/web_context.h"

namespace bridge {

AppPageBody::AppPageBody(const WebContext& web, AppAddresses addresses, std::string after)
    : web_(&web),
      addresses_(std::move(addresses)),
      from_(after.empty() ? std::string() : std::move(after) + '\0') {}

bool AppPageBody::operator()(std::string& block) {
  if (!started_) {
    block += appFrontStart(addresses_);
    started_ = true;
  }
  const std::size_t room = std::min(kRecordsPerWalk, kFeedsPerPage - listed_);
  std::vector<std::pair<std::string, std::string>> records;
  std::size_t visited = 0;
  // One record beyond the page says whether another page follows.
  bool more = false;
  std::string last;
  auto walked =
      web_->registry.WalkFrom(from_, room + 1, [&](std::string_view key, std::string_view value) {
        if (visited == room) {
          more = true;
          return;
        }
        ++visited;
        last = key;
        if (auto entity = decodeEntity(value)) records.emplace_back(key, std::move(entity->URL));
      });
  for (const auto& [key, url] : records) {
    appendFeedItem(block, feedRecord(*web_, key, url), addresses_);
  }
  listed_ += visited;
  if (!walked || !more) {
    block += appFrontEnd(std::nullopt);
    return false;
  }
  if (listed_ == kFeedsPerPage) {
    block += appFrontEnd(last);
    return false;
  }
  from_ = std::move(last) + '\0';
  return true;
}

}  // namespace bridge
