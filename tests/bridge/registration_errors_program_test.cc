// What a failed registration says against the real program: POST /api/feeds and an OPML import
// give the cause (status and text) of each kind of failure, the log names it, /create keeps its
// own short answers, and the default fetch guard refuses loopback naming the setting that allows
// it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/fixture_http_server.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using bridge_test::HttpAnswer;
using bridge_test::httpGet;
using bridge_test::httpRequest;
using bridge_test::kSecret;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureResponse;

// Beyond the discovery client's 5 s and the machine's load.
constexpr auto kSlowWait = 30s;

constexpr char kGuardRefusal[] =
    "refused to connect to 127.0.0.1: not a public address (FETCH_ADDRESSES=any allows it)";

// A loopback port that takes connections into its backlog and never answers on them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::map<std::string, std::string> environment(bool fetchLoopback) {
  std::map<std::string, std::string> env = {
      {"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", kSecret}, {"REGISTRATIONS_PER_MINUTE", "0"}};
  if (fetchLoopback) env.insert(bridge_test::kFetchLoopback);
  return env;
}

std::string jsonBody(const std::string& url) { return "{\"url\":\"" + url + "\"}"; }

std::string opmlOf(const std::vector<std::string>& urls) {
  std::string opml = "<?xml version=\"1.0\"?><opml version=\"2.0\"><body>";
  for (const std::string& url : urls) opml += "<outline type=\"rss\" xmlUrl=\"" + url + "\"/>";
  return opml + "</body></opml>";
}

std::string opmlResult(const std::string& url, int status, const std::string& error) {
  return "{\"xmlUrl\":\"" + url + "\",\"status\":" + std::to_string(status) + ",\"error\":\"" +
         error + "\"}";
}

std::string loggedFailure(const std::string& url, const std::string& cause) {
  return "registration of \"" + url + "\" failed: \"" + cause;
}

struct Case {
  std::string name;
  std::string url;
  int status;
  std::string error;     // the API's and the import's text, or its start when `prefix`
  bool prefix = false;   // the text goes on with what varies (the time taken)
  std::string apiError;  // the API's own text where it refuses before registering
};

TEST(RegistrationErrors, TheApiAndAnImportSayWhatFailedAndTheLogNamesIt) {
  FixtureHttpServer server;
  const std::string feed =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title></channel></rss>";
  server.Serve("/missing", {404, "Not Found", {}, "no"});
  server.Serve("/down", {500, "Internal Server Error", {}, "down"});
  server.Serve("/page", {200, "OK", {{"Content-Type", "text/html"}}, "<html><p>hi</p></html>"});
  server.Serve("/image", {200, "OK", {{"Content-Type", "image/png"}}, "\x89PNG"});
  server.Serve("/garbage", {200, "OK", {{"Content-Type", "application/rss+xml"}}, "<html>"});
  FixtureResponse huge{200, "OK", {{"Content-Type", "application/rss+xml"}}, feed};
  huge.announcedLength = (32u << 20) + 1;
  server.Serve("/huge", huge);
  server.Serve("/links-missing", {200,
                                  "OK",
                                  {{"Content-Type", "text/html"}},
                                  "<link rel=alternate type=application/rss+xml href=/missing>"});
  SilentListener silent;
  const Case cases[] = {
      {"connection refused", "http://127.0.0.1:1/feed", 502,
       "connection refused: Failed to connect to 127.0.0.1 port 1: Couldn't connect to server"},
      {"timed out", silent.Url("/feed"), 504, "timed out: ", true},
      {"status", server.Url("/missing"), 502, "http error: 404 Not Found"},
      {"server error", server.Url("/down"), 502, "http error: 500 Internal Server Error"},
      {"page without a feed", server.Url("/page"), 422, "not a feed: the page announces none"},
      {"no feed and no page", server.Url("/image"), 422,
       "not a feed: the answer is neither a feed nor an HTML page"},
      {"body that is no feed", server.Url("/garbage"), 422,
       "not a feed: the body is not RSS, Atom or JSON Feed"},
      {"too large", server.Url("/huge"), 502,
       "too large: response body exceeds the limit of 33554432 bytes"},
      {"announced feed missing", server.Url("/links-missing"), 502, "http error: 404 Not Found"},
      // An outline holding a command, read as "http://|~/fetch_tweets.py".
      {"not a URL", "|~/fetch_tweets.py", 400,
       "not a URL: expected an http or https URL with a host name", false,
       "url must be an http or https URL"},
  };
  TempDir dir;
  TavrinProcess tavrin(dir.path().string(), environment(true));
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();

  for (const Case& c : cases) {
    HttpAnswer answer = httpRequest(port, "POST", "/api/feeds", jsonBody(c.url), "", kSlowWait);
    EXPECT_EQ(answer.status, c.status) << c.name;
    const std::string error = c.apiError.empty() ? c.error : c.apiError;
    if (c.prefix) {
      EXPECT_TRUE(answer.body.starts_with("{\"error\":\"" + error))
          << c.name << ": " << answer.body;
    } else {
      EXPECT_EQ(answer.body, "{\"error\":\"" + error + "\"}") << c.name;
    }
  }

  std::vector<std::string> urls;
  for (const Case& c : cases) urls.push_back(c.url);
  HttpAnswer imported = httpRequest(port, "POST", "/api/opml", opmlOf(urls), "", kSlowWait);
  ASSERT_EQ(imported.status, 200) << imported.body;
  for (const Case& c : cases) {
    const std::string result = opmlResult(c.url, c.status, c.error);
    const std::string expected = c.prefix ? result.substr(0, result.size() - 2) : result;
    EXPECT_NE(imported.body.find(expected), std::string::npos) << c.name << ": " << imported.body;
    // The log gives each registration's cause.
    EXPECT_TRUE(tavrin.WaitForLine(
        loggedFailure(c.url.starts_with("|") ? "http://" + c.url : c.url, c.error)))
        << c.name;
  }
  // Nothing was registered, and the page's own answers are as short as ever.
  EXPECT_EQ(httpGet(port, "/api/feeds").body, "{\"feeds\":[],\"next\":null}");
  HttpAnswer created = httpGet(port, "/create?url=" + server.Url("/missing"));
  EXPECT_EQ(created.status, 400);
  EXPECT_EQ(created.body, "couldn't find a feed url");
  created = httpGet(port, "/create?url=%7C~/fetch_tweets.py");
  EXPECT_EQ(created.status, 400);
  EXPECT_EQ(created.body, "couldn't find a feed url");
  created = httpGet(port, "/create?url=" + server.Url("/garbage"));
  EXPECT_EQ(created.status, 400);
  EXPECT_EQ(created.body, "bad feed: Failed to detect feed type");
}

// As `make run` starts it: no FETCH_ADDRESSES. A feed on loopback is refused, the answer and
// the log name the setting that allows it, and no request reaches the feed's server.
TEST(RegistrationErrors, TheDefaultRefusesLoopbackNamingTheSetting) {
  FixtureHttpServer server;
  server.Serve("/feed.xml", {200,
                             "OK",
                             {{"Content-Type", "application/rss+xml"}},
                             "<rss version=\"2.0\"><channel><title>T</title></channel></rss>"});
  const std::string url = server.Url("/feed.xml");
  TempDir dir;
  TavrinProcess tavrin(dir.path().string(), environment(false));
  const int port = tavrin.Port();
  ASSERT_GT(port, 0) << tavrin.allOutput();
  EXPECT_TRUE(tavrin.WaitForLine(" FETCH_ADDRESSES=public ")) << tavrin.allOutput();

  HttpAnswer answer = httpRequest(port, "POST", "/api/feeds", jsonBody(url));
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, std::string("{\"error\":\"") + kGuardRefusal + "\"}");
  HttpAnswer imported = httpRequest(port, "POST", "/api/opml", opmlOf({url}));
  EXPECT_EQ(imported.body, "{\"results\":[" + opmlResult(url, 502, kGuardRefusal) + "]}");
  EXPECT_TRUE(tavrin.WaitForLine(loggedFailure(url, kGuardRefusal) + "\"")) << tavrin.allOutput();
  // The page keeps its answer.
  HttpAnswer created = httpGet(port, "/create?url=" + url);
  EXPECT_EQ(created.status, 400);
  EXPECT_EQ(created.body, "couldn't find a feed url");
  EXPECT_EQ(server.RequestCount("/feed.xml"), 0);
}

}  // namespace
}  // namespace bridge
