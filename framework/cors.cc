/*
 * Answers CORS preflights completely and adds the origin headers to other responses, which then go
 * on to the router. applyCors is the entry and picks between the two paths. Both add their Vary
 * headers before any check, so a cache keeps refused answers apart as well. A refusal shows only
 * in the missing Access-Control-Allow headers, not in the status.
 */
#include "framework/cors.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quobin {
namespace {

constexpr std::array<std::string_view, 4> kAllowedMethods = {"GET", "POST", "HEAD", "OPTIONS"};
// Spelled exactly as parseRequestedHeaders writes names, because headersAllowed compares with
// case: "x-requested-with" arrives here as "X-Requested-With".
constexpr std::array<std::string_view, 4> kAllowedHeaders = {"Origin", "Accept", "Content-Type",
                                                             "X-Requested-With"};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool methodAllowed(std::string_view method) {
  return std::ranges::find(kAllowedMethods, upper(method)) != kAllowedMethods.end();
}

// An empty list passes, so a preflight that asks for no headers is judged by its origin and method
// alone.
bool headersAllowed(const std::vector<std::string>& names) {
  return std::ranges::all_of(names, [](const std::string& name) {
    return std::ranges::find(kAllowedHeaders, name) != kAllowedHeaders.end();
  });
}

void answerPreflight(const HttpRequest& request, HttpResponse& response) {
  response.AddHeader("Vary", "Origin");
  response.AddHeader("Vary", "Access-Control-Request-Method");
  response.AddHeader("Vary", "Access-Control-Request-Headers");
  response.status = 200;
  response.body.clear();
  std::string_view method = request.Header("Access-Control-Request-Method");
  std::vector<std::string> names =
      parseRequestedHeaders(request.Header("Access-Control-Request-Headers"));
  // One unlisted header refuses the whole preflight; the response keeps status 200 and the Vary
  // headers.
  if (request.Header("Origin").empty() || !methodAllowed(method) || !headersAllowed(names)) {
    return;
  }
  response.SetHeader("Access-Control-Allow-Origin", "*");
  response.SetHeader("Access-Control-Allow-Methods", upper(method));
  if (names.empty()) return;
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  response.SetHeader("Access-Control-Allow-Headers", std::move(joined));
}

}  // namespace

std::vector<std::string> parseRequestedHeaders(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  bool upperNext = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    bool separator = c == ' ' || c == ',';
    if (std::isalpha(static_cast<unsigned char>(c))) {
      name += static_cast<char>(upperNext ? std::toupper(static_cast<unsigned char>(c))
                                          : std::tolower(static_cast<unsigned char>(c)));
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      name += c;
    }
    // The end test runs after the character was appended, so the last name is kept without a
    // trailing separator. In "accept, origin" the comma stores "Accept", the space finds an empty
    // name and stores nothing, and the final "n" stores "Origin".
    if (separator || i + 1 == list.size()) {
      if (!name.empty()) names.push_back(std::move(name));
      // A moved-from string has an unspecified value, so it is cleared before the next name.
      name.clear();
      upperNext = true;
    } else {
      upperNext = c == '-' || c == '_';
    }
  }
  return names;
}

bool isPreflight(const HttpRequest& request) {
  return request.method == "OPTIONS" && !request.Header("Access-Control-Request-Method").empty();
}

bool applyCors(const HttpRequest& request, HttpResponse& response) {
  if (isPreflight(request)) {
    answerPreflight(request, response);
    return true;
  }
  response.AddHeader("Vary", "Origin");
  if (!request.Header("Origin").empty() && methodAllowed(request.method)) {
    response.SetHeader("Access-Control-Allow-Origin", "*");
  }
  return false;
}

}  // namespace quobin
