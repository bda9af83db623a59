#include "framework/router.h"

#include <algorithm>
#include <cctype>

#include "nostr/text.h"

namespace quobin {
namespace {

bool headerMatches(const HeaderMatcher& matcher, std::string_view value) {
  if (matcher.match == HeaderMatch::kExact) return value == matcher.value;
  const std::string_view type = mediaTypeOf(value);
  return std::ranges::equal(type, matcher.value, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// Lexical cleaning of a rooted path: the rules of a Unix shell's path normaliser.
std::string cleanRooted(std::string_view path) {
  // Holds views into `path`, joined again at the end: "/a//b/../c" pushes a and b, pops b, pushes
  // c and gives "/a/c".
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view segment = path.substr(i, next - i);
    if (segment == "..") {
      // A ".." with nothing left to pop is dropped, so the result cannot climb above the root.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    i = next + 1;
  }
  std::string out;
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

// The longest header value the HTTP writer carries: a redirect whose Location would be longer
// (a path of 64 KiB of bytes that are escaped three times larger) cannot be sent.
constexpr std::size_t kMaxLocationBytes = 65'533;

void sendUriTooLong(HttpResponse& response) {
  response.status = 414;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = "414 URI too long\n";
}

void sendNotFound(HttpResponse& response) {
  response.status = 404;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.body = "404 page not found\n";
}

// The request URL with its path replaced: query kept, and a bare "?" kept as well.
std::string redirectLocation(const HttpRequest& request, std::string_view cleaned) {
  std::string location = escapePath(cleaned);
  // The query is empty both for no "?" and for a bare one; only the raw target tells them apart.
  if (!request.query.empty() || request.target.find('?') != std::string::npos) {
    location += '?';
    location += request.query;
  }
  return location;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string cleaned = cleanRooted(rooted);
  // cleanRooted loses the trailing slash, so "/a/" comes back as "/a" and regains it here.
  // "/a/../" becomes "/" and must not turn into "//".
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

std::string escapePath(std::string_view path) { return nostr::percentEncode(path, "$&+,/:;=@"); }

void PathRouter::Handle(std::string path, HttpHandler handler, std::vector<HeaderMatcher> headers,
                        RouteWork work, std::size_t perAddress) {
  routes_.push_back(
      Route{std::move(path), std::move(handler), nullptr, std::move(headers), work, perAddress});
}

void PathRouter::HandleDeferred(std::string path, DeferredHttpHandler handler,
                                std::vector<HeaderMatcher> headers, std::size_t perAddress) {
  routes_.push_back(Route{std::move(path), nullptr, std::move(handler), std::move(headers),
                          RouteWork::kDeferred, perAddress});
}

bool PathRouter::pathMatches(std::string_view templ, std::string_view path) {
  for (;;) {
    // Each round compares the literal text before the next "{", then drops the placeholder and one
    // path segment. For "/api/feeds/{key}" and "/api/feeds/42" the first 11 characters agree,
    // "{key}" and "42" go, and two empty rests compare equal.
    const size_t open = templ.find('{');
    if (open == std::string_view::npos) return templ == path;
    // substr clamps, so a path shorter than the literal compares unequal here and remove_prefix
    // below never runs past its end.
    if (path.substr(0, open) != templ.substr(0, open)) return false;
    templ.remove_prefix(open);
    path.remove_prefix(open);
    const size_t close = templ.find('}');
    if (close == std::string_view::npos) return false;
    templ.remove_prefix(close + 1);
    const size_t segment = std::min(path.find('/'), path.size());
    if (segment == 0) return false;
    path.remove_prefix(segment);
  }
}

std::string_view mediaTypeOf(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!contentType.empty() && blank(contentType.front())) contentType.remove_prefix(1);
  while (!contentType.empty() && blank(contentType.back())) contentType.remove_suffix(1);
  return contentType;
}

bool PathRouter::matches(const Route& route, const HttpRequest& request) {
  if (!pathMatches(route.path, request.path)) return false;
  for (const HeaderMatcher& matcher : route.headers) {
    bool found = false;
    for (std::string_view value : request.HeaderValues(matcher.name)) {
      if (headerMatches(matcher, value)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

void PathRouter::Serve(const HttpRequest& request, HttpResponse& response) const {
  std::string cleaned = cleanPath(request.path);
  if (cleaned != request.path) {
    std::string location = redirectLocation(request, cleaned);
    if (location.size() > kMaxLocationBytes) {
      sendUriTooLong(response);
      return;
    }
    response.status = 301;
    response.SetHeader("Location", std::move(location));
    response.body.clear();
    return;
  }
  if (const Route* route = find(request)) {
    if (route->deferred) return answerNow(route->deferred, request, response);
    return route->handler(request, response);
  }
  sendNotFound(response);
}

void PathRouter::ServeDeferred(const HttpRequest& request, HttpResponder responder) const {
  const Route* route = cleanPath(request.path) == request.path ? find(request) : nullptr;
  if (route != nullptr && route->deferred) return route->deferred(request, std::move(responder));
  Serve(request, responder.Response());
  responder.Answer();
}

const PathRouter::Route* PathRouter::find(const HttpRequest& request) const {
  for (const Route& route : routes_) {
    if (matches(route, request)) return &route;
  }
  return nullptr;
}

RouteWork PathRouter::WorkOf(const HttpRequest& request) const {
  if (cleanPath(request.path) != request.path) return RouteWork::kInline;
  for (const Route& route : routes_) {
    if (matches(route, request)) return route.work;
  }
  return RouteWork::kInline;
}

std::pair<std::size_t, std::size_t> PathRouter::PerAddressOf(const HttpRequest& request) const {
  if (cleanPath(request.path) != request.path) return {0, 0};
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (matches(routes_[i], request)) return {routes_[i].perAddress, i};
  }
  return {0, 0};
}

std::string_view PathRouter::RouteOf(const HttpRequest& request) const {
  if (cleanPath(request.path) != request.path) return kRedirectRoute;
  for (const Route& route : routes_) {
    if (matches(route, request)) return route.path;
  }
  return kNoRoute;
}

}  // namespace quobin
