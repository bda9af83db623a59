#include "feeds/hashtags.h"

#include <algorithm>
#include <string_view>

#include "feeds/plain_text.h"

namespace feeds {
namespace {

// ASCII letters lowered, digits, "-", "_" and every non-ASCII character kept; the rest dropped.
std::string hashtagOf(std::string_view part) {
  std::string tag;
  for (char c : part) {
    const auto b = static_cast<unsigned char>(c);
    if (c >= 'A' && c <= 'Z') {
      tag.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               b >= 0x80) {
      tag.push_back(c);
    }
  }
  return std::string(cutAtCharacter(tag, kMaxHashtagBytes));
}

}  // namespace

std::vector<std::string> hashtagsOf(const std::vector<std::string>& categories) {
  std::vector<std::string> tags;
  for (const std::string& category : categories) {
    const std::string text = plainText(category, 4 * kMaxHashtagBytes);
    std::size_t start = 0;
    while (start <= text.size() && tags.size() < kMaxHashtags) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      std::string tag = hashtagOf(std::string_view(text).substr(start, comma - start));
      if (!tag.empty() && std::ranges::find(tags, tag) == tags.end())
        tags.push_back(std::move(tag));
      start = comma + 1;
    }
    if (tags.size() >= kMaxHashtags) break;
  }
  return tags;
}

}  // namespace feeds
