#include "bridge/web/web_page_body.h"

#include <optional>

#include "bridge/core/entity.h"
#include "bridge/state/feed_registry.h"
#include "bridge/web/web_page.h"

namespace bridge {

bool WebPageBody::operator()(std::string& block) {
  const std::size_t full = block.size() + kBlockBytes;
  if (!started_) {
    block += page_->start();
    started_ = true;
  }
  while (block.size() < full) {
    std::size_t visited = 0;
    std::optional<std::string> stoppedAt;  // the first key left for the next block
    std::string last;
    auto walked = registry_->WalkFrom(from_, kRecordsPerWalk,
                                      [&](std::string_view key, std::string_view value) {
                                        ++visited;
                                        if (stoppedAt) return;
                                        if (block.size() >= full) {
                                          stoppedAt = std::string(key);
                                          return;
                                        }
                                        last = key;
                                        if (auto entity = decodeEntity(value)) {
                                          WebPage::AppendRow(block, key, entity->URL);
                                        }
                                      });
    if (walked && stoppedAt) {
      from_ = std::move(*stoppedAt);
      return true;
    }
    if (!walked || visited < kRecordsPerWalk) {
      block += page_->end();
      return false;
    }
    // The smallest key after `last`.
    from_ = std::move(last) + '\0';
  }
  return true;
}

}  // namespace bridge
