#include "feeds/feed_hints.h"

#include <algorithm>
#include <cstdint>

#include "feeds/date_reader.h"
#include "feeds/xml_reader.h"
#include "nostr/bounded_count.h"

namespace feeds {
namespace {

using std::chrono::seconds;

// No hint asks for more than a few years; the bounds keep the arithmetic in range.
constexpr int64_t kLongestWait = nostr::kLongestWait.count();
constexpr int64_t kMostUpdates = 1'000'000'000;

std::optional<int64_t> readCount(std::string_view text, int64_t largest) {
  return nostr::readBoundedCount(trimXmlSpace(text), largest);
}

std::optional<seconds> readSeconds(std::string_view text) {
  if (auto count = readCount(text, kLongestWait)) return seconds(*count);
  return std::nullopt;
}

std::optional<seconds> periodLength(std::string_view period) {
  period = trimXmlSpace(period);
  constexpr int64_t kHour = 3600;
  if (equalsIgnoreCase(period, "hourly")) return seconds(kHour);
  if (equalsIgnoreCase(period, "daily")) return seconds(24 * kHour);
  if (equalsIgnoreCase(period, "weekly")) return seconds(7 * 24 * kHour);
  if (equalsIgnoreCase(period, "monthly")) return seconds(30 * 24 * kHour);
  if (equalsIgnoreCase(period, "yearly")) return seconds(365 * 24 * kHour);
  return std::nullopt;
}

bool isLinkElement(const XmlName& name) { return name.is("atom", "link") || name.is("", "link"); }

void takeLink(const XmlReader& reader, HubLinks& links) {
  const std::optional<std::string> rel = reader.attribute("rel");
  const std::optional<std::string> href = reader.attribute("href");
  if (!rel || !href || href->empty()) return;
  if (equalsIgnoreCase(*rel, "hub") && links.hub.empty()) links.hub = *href;
  if (equalsIgnoreCase(*rel, "self") && links.topic.empty()) links.topic = *href;
}

// The parameter `rel` of one Link header entry may list several relations.
bool hasRelation(std::string_view params, std::string_view relation) {
  std::size_t at = 0;
  while ((at = params.find(';', at)) != std::string_view::npos) {
    // When no further ';' follows, find gives npos and the computed length reaches past the end,
    // so substr takes all that is left.
    std::string_view param = trimXmlSpace(params.substr(at + 1, params.find(';', at + 1) - at - 1));
    ++at;
    if (param.size() < 4 || !equalsIgnoreCase(param.substr(0, 3), "rel")) continue;
    std::string_view value = trimXmlSpace(param.substr(3));
    // A longer name that starts the same way, such as relation=hub, has no '=' at this point and
    // is passed over.
    if (value.empty() || value.front() != '=') continue;
    value = trimXmlSpace(value.substr(1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // For the value "self hub" the first round compares "self", the second compares "hub" with no
    // space left, and the loop ends there if that does not match either.
    while (!value.empty()) {
      const std::size_t space = value.find(' ');
      if (equalsIgnoreCase(value.substr(0, space), relation)) return true;
      if (space == std::string_view::npos) break;
      value = trimXmlSpace(value.substr(space + 1));
    }
  }
  return false;
}

std::optional<int64_t> httpDate(std::string_view text) {
  const std::optional<nostr::Timestamp> at = parseFeedDate(trimXmlSpace(text));
  if (!at) return std::nullopt;
  return at->Unix();
}

std::optional<seconds> maxAge(std::string_view cacheControl) {
  std::size_t at = 0;
  while (at < cacheControl.size()) {
    std::size_t end = cacheControl.find(',', at);
    if (end == std::string_view::npos) end = cacheControl.size();
    const std::string_view directive = trimXmlSpace(cacheControl.substr(at, end - at));
    if (directive.size() > 8 && equalsIgnoreCase(directive.substr(0, 8), "max-age=")) {
      if (auto count = readSeconds(directive.substr(8))) return count;
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

DocumentHints readDocumentHints(std::string_view document) {
  DocumentHints hints;
  std::optional<seconds> ttl, period;
  std::optional<int64_t> frequency;
  XmlReader reader(document);
  while (true) {
    auto token = reader.next();
    if (!token || *token == XmlReader::Token::kEndOfDocument) break;
    if (*token != XmlReader::Token::kStart) continue;
    const XmlName& name = reader.name();
    if (name.is("", "item") || name.is("", "entry") || name.is("atom", "entry")) break;
    if (isLinkElement(name)) {
      takeLink(reader, hints.links);
    } else if (name.is("", "ttl")) {
      auto text = reader.readText();
      if (!text) break;
      if (auto minutes = readCount(*text, kLongestWait / 60)) ttl = seconds(*minutes * 60);
    } else if (!name.group.empty() && equalsIgnoreCase(name.local, "updatePeriod")) {
      auto text = reader.readText();
      if (!text) break;
      period = periodLength(*text);
    } else if (!name.group.empty() && equalsIgnoreCase(name.local, "updateFrequency")) {
      auto text = reader.readText();
      if (!text) break;
      frequency = readCount(*text, kMostUpdates);
    }
  }
  if (ttl) {
    hints.updateInterval = ttl;
  } else if (period) {
    const int64_t times = frequency && *frequency > 0 ? *frequency : 1;
    hints.updateInterval = seconds(std::max<int64_t>(period->count() / times, 1));
  }
  return hints;
}

HubLinks readLinkHeader(std::string_view value) {
  HubLinks links;
  std::size_t at = 0;
  while ((at = value.find('<', at)) != std::string_view::npos) {
    const std::size_t close = value.find('>', at);
    if (close == std::string_view::npos) break;
    const std::string_view url = value.substr(at + 1, close - at - 1);
    std::size_t next = value.find('<', close);
    // In `<a>; rel=hub, <b>; rel=self` the first entry's parameters are "; rel=hub,". The leading
    // ';' has to stay, because hasRelation finds a parameter by the ';' before it.
    std::string_view params = trimXmlSpace(
        value.substr(close + 1, next == std::string_view::npos ? next : next - close - 1));
    // The comma before the next entry is no part of this one's parameters.
    if (params.ends_with(',')) params.remove_suffix(1);
    if (!url.empty()) {
      if (links.hub.empty() && hasRelation(params, "hub")) links.hub = std::string(url);
      if (links.topic.empty() && hasRelation(params, "self")) links.topic = std::string(url);
    }
    at = close + 1;
  }
  return links;
}

HttpHints readHttpHints(const HttpResponse& response, int64_t now) {
  HttpHints hints;
  const int64_t date = httpDate(response.Header("Date")).value_or(now);
  hints.freshFor = maxAge(response.Header("Cache-Control"));
  if (!hints.freshFor) {
    if (auto expires = httpDate(response.Header("Expires")); expires && *expires > date) {
      hints.freshFor = nostr::boundedSeconds(*expires - date);
    }
  }
  const std::string_view retry = response.Header("Retry-After");
  if (auto delta = readSeconds(retry)) {
    hints.retryAfter = delta;
  } else if (auto at = httpDate(retry)) {
    hints.retryAfter = nostr::boundedSeconds(*at - date);
  }
  return hints;
}

}  // namespace feeds
