/*
 * Finds headers by scanning them in arrival order without regard to case; the returned views point
 * into the response's own strings and must not outlive them.
 */
#include "feeds/http_fetcher.h"
#include "feeds/xml_reader.h"

namespace feeds {

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::vector<std::string_view> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

}  // namespace feeds
