/*
 * Implements header lookup and editing, and reads the client address from a proxy header. Headers
 * stay in a list, so repeated lines and their order survive, and lookups scan it without regard to
 * case.
 */
#include "framework/http.h"

#include <algorithm>
#include <cctype>

namespace quobin {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The size test must come first, since std::equal reads as many characters of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The views point into the request's own headers and must not outlive them.
std::vector<std::string_view> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

void HttpResponse::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return equalsIgnoreCase(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::AddHeader(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
}

std::string firstForwardedFor(const HttpRequest& request) {
  std::string_view value = request.Header("X-Forwarded-For");
  // Without a comma, find gives npos and substr keeps the whole value; " a , b" is cut to " a "
  // and then trimmed to "a".
  value = value.substr(0, value.find(','));
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace quobin
