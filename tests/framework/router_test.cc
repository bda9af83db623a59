// The router (path cleaning, exact templates, header matchers, 301, 404, 414) and the CORS
// layer.

#include "framework/router.h"

#include <gtest/gtest.h>

#include "framework/cors.h"

namespace quobin {
namespace {

// Splits target at its first '?': "/create?url=x" gives path "/create" and query "url=x". A target
// ending in '?' leaves the query empty, just as one without '?' does, so only target still shows
// the difference. The path is taken as it stands, uncleaned, because the redirect test depends on
// that.
HttpRequest makeRequest(std::string method, std::string target, HttpHeaders headers = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = target;
  std::size_t question = target.find('?');
  // Without a '?', question is npos and substr takes the whole target.
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.headers = std::move(headers);
  return request;
}

// Gives the values of all headers with this exact name, in the order they were added. The
// comparison is case-sensitive, so the tests also pin the spelling of response header names.
// Comparing the whole vector catches a header written twice as well as a missing one.
std::vector<std::string> values(const HttpResponse& response, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [key, value] : response.headers) {
    if (key == name) out.push_back(value);
  }
  return out;
}

// Cleaning merges repeated slashes and resolves "." and ".." without climbing above the root, so
// "/../a" becomes "/a". One trailing slash survives: "/a/b//" becomes "/a/b/", not "/a/b". The
// result starts with a slash even for empty input.
TEST(CleanPath, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},          {"/", "/"},          {"//", "/"},
      {"a", "/a"},        {"/a/b", "/a/b"},    {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/../a", "/a"},
      {"/a/b/", "/a/b/"}, {"/a/b//", "/a/b/"}, {"/./", "/"},
      {"/a/..", "/"},     {"/a/../", "/"},     {"/create/", "/create/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// Each test gets its own router, filled by SetUp. The handlers answer with their own name, so a
// response body tells which route was chosen.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three routes share "/", and the first one that matches wins. The route without a header
    // matcher must stay last of the three, or it would take the requests meant for the other two.
    router_.Handle("/", named("ws"), {{"Upgrade", "websocket"}});
    router_.Handle("/", named("nip11"), {{"Accept", "application/nostr+json"}});
    router_.Handle("/", named("page"));
    router_.Handle("/create", named("create"));
    router_.Handle("/api/feeds/{key}", named("feed"));
    router_.Handle("/api/{a}/x/{b}", named("two"));
  }
  // Captures the name by value, since the handler outlives this call. It writes only the body, so
  // the status checked by the tests doesn't come from the handler.
  static HttpHandler named(std::string name) {
    return [name](const HttpRequest&, HttpResponse& response) { response.body = name; };
  }
  // Starts from a new response each time, so headers from one case can't leak into the next.
  HttpResponse serve(const HttpRequest& request) {
    HttpResponse response;
    router_.Serve(request, response);
    return response;
  }
  PathRouter router_;
};

// Header names match in any case, but a value must equal one whole header line exactly. So "h2c,
// websocket" fails, while two lines "h2c" and "websocket" pass on the second. The method plays no
// part in the choice.
TEST_F(RouterTest, RoutesByPathAndHeaderValue) {
  struct Case {
    std::string name;
    HttpRequest request;
    std::string handler;
  } cases[] = {
      {"upgrade", makeRequest("GET", "/", {{"Upgrade", "websocket"}}), "ws"},
      {"header name in any case", makeRequest("GET", "/", {{"upgrade", "websocket"}}), "ws"},
      {"value case matters", makeRequest("GET", "/", {{"Upgrade", "WebSocket"}}), "page"},
      {"any header line", makeRequest("GET", "/", {{"Upgrade", "h2c"}, {"Upgrade", "websocket"}}),
       "ws"},
      {"no comma split", makeRequest("GET", "/", {{"Upgrade", "h2c, websocket"}}), "page"},
      {"nip11", makeRequest("POST", "/", {{"Accept", "application/nostr+json"}}), "nip11"},
      {"accept list", makeRequest("GET", "/", {{"Accept", "application/nostr+json, text/html"}}),
       "page"},
      {"first route wins",
       makeRequest("GET", "/", {{"Accept", "application/nostr+json"}, {"Upgrade", "websocket"}}),
       "ws"},
      {"exact path", makeRequest("GET", "/create?url=x"), "create"},
      {"any method", makeRequest("DELETE", "/create"), "create"},
      {"segment template", makeRequest("GET", "/api/feeds/npub1abc"), "feed"},
      {"two segments", makeRequest("GET", "/api/one/x/two"), "two"},
  };
  for (auto& c : cases) {
    HttpResponse response = serve(c.request);
    EXPECT_EQ(response.status, 200) << c.name;
    EXPECT_EQ(response.body, c.handler) << c.name;
  }
}

TEST(MediaTypeRoutes, MatchTheTypeInAnyCaseWhateverItsParameters) {
  PathRouter router;
  router.Handle("/", [](const HttpRequest&, HttpResponse& r) { r.body = "rpc"; },
                {{"Content-Type", "application/nostr+json+rpc", HeaderMatch::kMediaType}});
  router.Handle("/", [](const HttpRequest&, HttpResponse& r) { r.body = "page"; });
  const struct {
    std::string contentType;
    std::string handler;
  } cases[] = {
      {"application/nostr+json+rpc", "rpc"},
      {"application/nostr+json+rpc; charset=utf-8", "rpc"},
      {"Application/Nostr+JSON+RPC;charset=UTF-8", "rpc"},
      {"  application/nostr+json+rpc\t; a=b; c=d", "rpc"},
      {"application/nostr+json", "page"},
      {"application/nostr+json+rpcx", "page"},
      {"application/nostr+json+rpc, text/plain", "page"},
      {"text/plain; x=application/nostr+json+rpc", "page"},
      {"", "page"},
  };
  for (const auto& c : cases) {
    HttpResponse response;
    router.Serve(makeRequest("POST", "/", {{"Content-Type", c.contentType}}), response);
    EXPECT_EQ(response.body, c.handler) << c.contentType;
  }
}

TEST_F(RouterTest, RedirectsToTheCleanedPathKeepingTheQuery) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"//", "/"},
      {"/a/../create?url=http://x/?y", "/create?url=http://x/?y"},
      {"//create?", "/create?"},
      {"/./x", "/x"},
      {"/a b/../c d", "/c%20d"},
  };
  for (const auto& c : cases) {
    HttpRequest request = makeRequest("GET", c.target);
    if (c.target == "/a b/../c d") request.path = "/a b/../c d";
    HttpResponse response = serve(request);
    EXPECT_EQ(response.status, 301) << c.target;
    EXPECT_EQ(values(response, "Location"), std::vector<std::string>{c.location}) << c.target;
    EXPECT_EQ(response.body, "") << c.target;
  }
}

// A Location of 65,533 bytes is the longest a header carries: one byte more gets 414 instead.
TEST_F(RouterTest, RedirectTooLongForAHeaderGets414) {
  struct Case {
    std::size_t quotes;  // '"' escapes to "%22"
    int status;
  } cases[] = {{(65'533 - 1) / 3, 301}, {(65'533 - 1) / 3 + 1, 414}};
  for (const auto& c : cases) {
    HttpRequest request = makeRequest("GET", "//" + std::string(c.quotes, '"'));
    HttpResponse response = serve(request);
    EXPECT_EQ(response.status, c.status) << c.quotes;
    if (c.status == 301) {
      EXPECT_EQ(values(response, "Location")[0].size(), 1 + 3 * c.quotes);
    } else {
      EXPECT_EQ(response.body, "414 URI too long\n");
      EXPECT_TRUE(values(response, "Location").empty());
    }
  }
}

// A template variable takes exactly one non-empty segment: "/api/feeds/" has nothing for {key} and
// "/api/feeds/a/b" has one segment too many. "/create/" is already clean, so it gets neither a
// redirect nor the "/create" route.
TEST_F(RouterTest, UnknownPathsGet404) {
  for (std::string target : {"/nothing", "/create/", "/Create", "/api/feeds/", "/api/feeds/a/b",
                             "/api/feeds", "/api/one/y/two", "/api/one/x/"}) {
    HttpResponse response = serve(makeRequest("GET", target));
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(values(response, "Content-Type"),
              std::vector<std::string>{"text/plain; charset=utf-8"});
    EXPECT_EQ(values(response, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  }
}

// Commas and spaces both end a name, and empty names are dropped. A letter is upper case at the
// start and after '-' or '_', and lower case elsewhere. In "x-1a" the digit takes the place after
// the dash, so the 'a' stays lower case. Other characters vanish without ending the name: "we!rd"
// gives "Werd".
TEST(ParseRequestedHeaders, NormalisesNames) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"content-type", {"Content-Type"}},
      {"x-requested-with, ORIGIN", {"X-Requested-With", "Origin"}},
      {"a_b,,c  d", {"A_B", "C", "D"}},
      {"x-1a", {"X-1a"}},
      {"we!rd", {"Werd"}},
      {" , ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRequestedHeaders(c.in), c.out) << c.in;
}

// A preflight is answered here whether or not it is allowed, which is why applyCors returns true
// in every row. A refusal still has status 200 and shows only in the missing Allow headers. One
// header that is not allowed refuses the whole request, and Vary lists all three request headers
// either way.
TEST(Cors, PreflightTable) {
  const std::vector<std::string> vary = {"Origin", "Access-Control-Request-Method",
                                         "Access-Control-Request-Headers"};
  struct Case {
    std::string name;
    HttpHeaders headers;
    std::string allowOrigin, allowMethods, allowHeaders;
  } cases[] = {
      {"get", {{"Origin", "https://a"}, {"Access-Control-Request-Method", "GET"}}, "*", "GET", ""},
      {"lower method",
       {{"Origin", "x"}, {"Access-Control-Request-Method", "post"}},
       "*",
       "POST",
       ""},
      {"put refused", {{"Origin", "x"}, {"Access-Control-Request-Method", "PUT"}}, "", "", ""},
      {"no origin", {{"Access-Control-Request-Method", "GET"}}, "", "", ""},
      {"allowed headers",
       {{"Origin", "x"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "content-type,x-requested-with"}},
       "*",
       "GET",
       "Content-Type, X-Requested-With"},
      {"header refused",
       {{"Origin", "x"},
        {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "content-type, authorization"}},
       "",
       "",
       ""},
  };
  for (auto& c : cases) {
    HttpResponse response;
    // Values that a correct answer can't contain, so the checks below prove that applyCors sets
    // both status and body itself.
    response.status = 0;
    response.body = "untouched";
    ASSERT_TRUE(applyCors(makeRequest("OPTIONS", "/", c.headers), response)) << c.name;
    EXPECT_EQ(response.status, 200) << c.name;
    EXPECT_EQ(response.body, "") << c.name;
    EXPECT_EQ(values(response, "Vary"), vary) << c.name;
    // Returns "" for an absent header, so an empty string in the table means that nothing was
    // granted.
    auto one = [&](std::string_view name) {
      auto found = values(response, name);
      return found.empty() ? std::string() : found.front();
    };
    EXPECT_EQ(one("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    EXPECT_EQ(one("Access-Control-Allow-Methods"), c.allowMethods) << c.name;
    EXPECT_EQ(one("Access-Control-Allow-Headers"), c.allowHeaders) << c.name;
    EXPECT_TRUE(values(response, "Access-Control-Allow-Credentials").empty());
    EXPECT_TRUE(values(response, "Access-Control-Max-Age").empty());
  }
}

// On other requests applyCors only adds headers and returns false, so that handling goes on, even
// for the refused PUT. Vary names Origin even when the request has none, and an empty Origin
// counts as none. The method is compared in any case: "post" is allowed.
TEST(Cors, ActualRequests) {
  struct Case {
    std::string method;
    HttpHeaders headers;
    bool allowOrigin;
  } cases[] = {
      {"GET", {{"Origin", "https://a"}}, true},
      {"post", {{"Origin", "https://a"}}, true},
      {"PUT", {{"Origin", "https://a"}}, false},
      {"GET", {}, false},
      {"GET", {{"Origin", ""}}, false},
      // OPTIONS without a requested method is not a preflight: it reaches the router.
      {"OPTIONS", {{"Origin", "https://a"}}, true},
  };
  for (auto& c : cases) {
    HttpResponse response;
    EXPECT_FALSE(applyCors(makeRequest(c.method, "/", c.headers), response)) << c.method;
    EXPECT_EQ(values(response, "Vary"), std::vector<std::string>{"Origin"}) << c.method;
    // Counts the header lines, so a duplicate would fail as well as a missing one.
    EXPECT_EQ(values(response, "Access-Control-Allow-Origin").size(), c.allowOrigin ? 1u : 0u)
        << c.method;
  }
}

}  // namespace
}  // namespace quobin
