#include <array>

#include "feeds/http_fetcher.h"
#include "feeds/xml_reader.h"
#include "fmt/format.h"

namespace feeds {
namespace {

struct StatusText {
  long code;
  std::string_view text;
};

// HTTP/2 answers carry no reason phrase; these stand in for it so the error still reads
// "http error: 404 Not Found".
constexpr std::array<StatusText, 32> kStatusTexts = {{
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {418, "I'm a teapot"},
    {429, "Too Many Requests"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
}};

}  // namespace

std::string HttpResponse::StatusLine() const {
  std::string_view text = reason;
  if (text.empty()) {
    for (const StatusText& known : kStatusTexts) {
      if (known.code == status) text = known.text;
    }
  }
  if (text.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, text);
}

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
