#pragma once
// The HTTP router: ordered routes with exact path templates and header matchers, path cleaning
// with 301 answers (414 when the Location would be too long for a header), 404 when nothing
// matches. A template matches its path exactly, except that each "{name}" in it stands for one
// non-empty path segment ("/api/feeds/{key}"); the handler reads the segment from the request's
// path.
//
// Owned by the Server. Routes are added before serving starts and only read afterwards, so
// Serve may run on many worker threads at once without a lock.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/deferred_response.h"
#include "framework/http.h"

namespace quobin {

// A header matcher: some value of header `name` equals `value` byte for byte; with
// kMediaType, some value's media type (before any ";" parameters, blanks around it ignored)
// equals `value` in any letter case, as media types compare.
enum class HeaderMatch { kExact, kMediaType };
struct HeaderMatcher {
  std::string name;
  std::string value;
  HeaderMatch match = HeaderMatch::kExact;
};

// The media type of a Content-Type value, without its parameters and the blanks around it:
// "Application/JSON ; charset=utf-8" gives "Application/JSON".
std::string_view mediaTypeOf(std::string_view contentType);

// Where a route's handler runs. kMayBlock (the default): with the other handlers that may wait
// on the network, a bounded number at once. kQuick: on a small pool of its own, for handlers
// that answer from memory or the local store (pages, documents, health), so that feed work
// never delays them; such a handler must not wait on the network. kInline: on the I/O thread
// itself, for handlers that compute their answer from the request alone and never block (the
// WebSocket handshake checks, NIP-11), so that not even a burst of quick work delays them.
// kDeferred: the routes of HandleDeferred, whose handlers start on the may-block pool, return
// once their work is under way and answer later; the connection waits holding no thread.
enum class RouteWork { kMayBlock, kQuick, kInline, kDeferred };

// Ordered routes with exact path templates and header matchers. Routes are added before
// serving starts (normally in Relay::OnInitialized) and only read afterwards. `perAddress`
// (kMayBlock and kQuick routes): handlers of this route running at once for one client address;
// the address's further requests to it wait their turn in order, holding no thread, so that one
// address's slow requests never fill the pool another's need; 0: no bound.
class Router {
 public:
  virtual ~Router() = default;
  virtual void Handle(std::string path, HttpHandler handler,
                      std::vector<HeaderMatcher> headers = {},
                      RouteWork work = RouteWork::kMayBlock, std::size_t perAddress = 0) = 0;
  // A route whose handler answers later (deferred_response.h), for handlers that wait on the
  // network; `perAddress` as for Handle, a turn lasting until the answer.
  virtual void HandleDeferred(std::string path, DeferredHttpHandler handler,
                              std::vector<HeaderMatcher> headers = {},
                              std::size_t perAddress = 0) = 0;
};

class PathRouter final : public Router {
 public:
  void Handle(std::string path, HttpHandler handler, std::vector<HeaderMatcher> headers = {},
              RouteWork work = RouteWork::kMayBlock, std::size_t perAddress = 0) override;
  void HandleDeferred(std::string path, DeferredHttpHandler handler,
                      std::vector<HeaderMatcher> headers = {}, std::size_t perAddress = 0) override;
  // Answers `request` on this thread; a deferred route's answer is waited for (answerNow).
  void Serve(const HttpRequest& request, HttpResponse& response) const;
  // Answers `request` through `responder`: how the connection serves a kDeferred route (other
  // routes are answered at once).
  void ServeDeferred(const HttpRequest& request, HttpResponder responder) const;
  // How Serve answers `request`: the work of its route; redirects and 404s are kInline.
  RouteWork WorkOf(const HttpRequest& request) const;
  // The per-address bound of `request`'s route and the route's place in the order (0 bound:
  // none, also for redirects and 404s).
  std::pair<std::size_t, std::size_t> PerAddressOf(const HttpRequest& request) const;
  // The path template of `request`'s route: one of the templates given to Handle, or
  // kRedirectRoute / kNoRoute. Never the request's own path, so metrics have few label values.
  std::string_view RouteOf(const HttpRequest& request) const;
  static constexpr std::string_view kRedirectRoute = "(redirect)";
  static constexpr std::string_view kNoRoute = "(none)";

 private:
  struct Route {
    std::string path;
    HttpHandler handler;
    DeferredHttpHandler deferred;  // set for kDeferred, in place of handler
    std::vector<HeaderMatcher> headers;
    RouteWork work;
    std::size_t perAddress;
  };
  static bool matches(const Route& route, const HttpRequest& request);
  const Route* find(const HttpRequest& request) const;
  static bool pathMatches(std::string_view templ, std::string_view path);

  std::vector<Route> routes_;
};

// Resolves "." and "..", collapses repeated slashes, adds a leading "/" and keeps a trailing
// slash unless the result is "/". The empty path becomes "/".
std::string cleanPath(std::string_view path);

// The path escaped for a URL: unreserved characters and $&+,/:;=@ stay, all else is %XX.
std::string escapePath(std::string_view path);

}  // namespace quobin
