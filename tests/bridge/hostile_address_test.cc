// One client address against everyone else, over loopback: the attacker is 127.0.0.2 (or
// 127.0.0.3), the normal client 127.0.0.1, and the normal client must still be answered. Each
// attack prints its figures (threads, peak resident memory, slowest normal answer); with
// TAVRIN_COMPARE_BINARY set they are taken of that program instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hostile_program.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_http_server.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::binaryUnderTest;
using bridge_test::Clock;
using bridge_test::Gate;
using bridge_test::HttpAnswer;
using bridge_test::httpRequestFrom;
using bridge_test::Loopback;
using bridge_test::raiseDescriptorLimit;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using bridge_test::threadBound;
using bridge_test::WsClient;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureRequest;
using tavrin_test::oneItemFeed;

constexpr const char* kAttacker = "127.0.0.2";
constexpr const char* kBystander = "127.0.0.1";
// A normal client's page, health check or handshake; a registration also downloads its feed.
constexpr auto kNormalAnswer = 1s;
constexpr auto kNormalRegistration = 5s;





struct Figures {
  std::size_t threads = 0;
  int probes = 0;   // normal handshakes tried
  int refused = 0;  // and refused
  std::chrono::milliseconds worst{0};
  void Note(TavrinProcess& tavrin, Clock::duration took) {
    threads = std::max(threads, tavrin.Threads());
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(took));
  }
};

void report(const char* attack, TavrinProcess& tavrin, const Figures& figures) {
  std::printf("%s: %s: at most %zu threads, peak resident %zu MiB, slowest normal answer %lld ms\n",
              attack, binaryUnderTest(), figures.threads, tavrin.PeakResidentBytes() >> 20,
              static_cast<long long>(figures.worst.count()));
  EXPECT_LT(figures.threads, threadBound());
}

std::map<std::string, std::string> baseEnv(std::map<std::string, std::string> more = {}) {
  more.emplace("HOST", "127.0.0.1");
  more.emplace("PORT", "0");
  more.emplace("SECRET", "hostile-address");
  more.insert(bridge_test::kFetchLoopback);
  return more;
}

// The status line of a WebSocket handshake on `conn`; "" when none came in time.
std::string upgrade(Loopback& conn, const std::string& extraHeaders = "") {
  if (!conn.ok() ||
      !conn.Send(
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
          extraHeaders + "\r\n")) {
    return "";
  }
  std::string answer;
  const auto deadline = Clock::now() + bridge_test::kWait;
  while (answer.find("\r\n\r\n") == std::string::npos && conn.Receive(answer, deadline)) {
  }
  return answer.substr(0, answer.find("\r\n"));
}

// A normal client on 127.0.0.1 connects and has its subscription answered.
void probeSubscriber(TavrinProcess& tavrin, int port, Figures& figures) {
  const auto started = Clock::now();
  WsClient ws(port);
  ++figures.probes;
  if (!ws.open()) ++figures.refused;
  ASSERT_TRUE(ws.open()) << ws.status();
  ASSERT_TRUE(ws.SendText(R"(["REQ","probe",{"kinds":[0],"limit":1}])"));
  auto eose = ws.ReadText();
  ASSERT_TRUE(eose.has_value());
  EXPECT_EQ(*eose, "[\"EOSE\",\"probe\"]\n");
  const auto took = Clock::now() - started;
  EXPECT_LT(took, kNormalAnswer);
  figures.Note(tavrin, took);
}

std::string opml(const std::vector<std::string>& urls) {
  std::string document = "<?xml version=\"1.0\"?><opml version=\"2.0\"><head/><body>";
  for (const std::string& url : urls) document += "<outline type=\"rss\" xmlUrl=\"" + url + "\"/>";
  return document + "</body></opml>";
}

std::string jsonUrl(const std::string& url) { return "{\"url\":\"" + url + "\"}"; }

TEST(HostileAddress, TwentyThousandWebSocketsFromOneAddressLeaveRoomForOthers) {
  raiseDescriptorLimit();
  TempDir dir;
  TavrinProcess tavrin(dir.path(), baseEnv(), binaryUnderTest());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();

  constexpr int kAttempts = 20'000;
  std::vector<std::unique_ptr<Loopback>> open;
  int refused429 = 0;
  int refused503 = 0;
  int other = 0;
  Figures figures;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto conn = std::make_unique<Loopback>(port, kAttacker);
    const std::string status = upgrade(*conn);
    if (status.starts_with("HTTP/1.1 101 ")) {
      open.push_back(std::move(conn));
    } else if (status == "HTTP/1.1 429 Too Many Requests") {
      ++refused429;
    } else if (status == "HTTP/1.1 503 Service Unavailable") {
      ++refused503;
    } else {
      ++other;
    }
    if (attempt % 2'000 == 1'999) probeSubscriber(tavrin, port, figures);
  }
  // Whatever the attacker holds, normal handshakes go on.
  for (int i = 0; i < 20; ++i) probeSubscriber(tavrin, port, figures);
  report("20,000 WebSockets from one address", tavrin, figures);
  std::printf(
      "  attacker: %zu accepted, %d refused 429, %d refused 503; normal: %d of %d refused\n",
      open.size(), refused429, refused503, figures.refused, figures.probes);
  EXPECT_EQ(open.size(), 256u);
  EXPECT_EQ(refused429, kAttempts - 256);
  EXPECT_EQ(other, 0);

  // The refusal says why; a place the attacker gives back is its own again.
  Loopback refused(port, kAttacker);
  ASSERT_EQ(upgrade(refused), "HTTP/1.1 429 Too Many Requests");
  open.pop_back();
  EXPECT_TRUE(tavrin_test::eventually(
      [&] {
        Loopback again(port, kAttacker);
        return upgrade(again).starts_with("HTTP/1.1 101 ");
      },
      10s));
}

// Feeds that stall ("/stall...") until the gate opens, beside one that answers ("/calm").
struct StallingFeeds {
  StallingFeeds() {
    server.Handle("/stall", [this](const FixtureRequest&) {
      gate.Pass();
      return oneItemFeed("Stalled");
    });
    server.Serve("/calm", oneItemFeed("Calm"));
  }
  Gate gate{false};  // outlives the server, whose handlers wait on it
  FixtureHttpServer server;
};

TEST(HostileAddress, SeventyImportsOfStallingFeedsLeaveRegistrationsToOthers) {
  raiseDescriptorLimit();
  StallingFeeds stalling;
  FixtureHttpServer& feeds = stalling.server;
  TempDir dir;
  TavrinProcess tavrin(dir.path(), baseEnv(), binaryUnderTest());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();

  constexpr int kImports = 70;
  constexpr int kFeedsEach = 10;
  std::vector<std::unique_ptr<Loopback>> imports;
  for (int i = 0; i < kImports; ++i) {
    std::vector<std::string> urls;
    for (int j = 0; j < kFeedsEach; ++j) {
      urls.push_back(feeds.Url("/stall?" + std::to_string(i) + "-" + std::to_string(j)));
    }
    const std::string body = opml(urls);
    imports.push_back(std::make_unique<Loopback>(port, kAttacker));
    ASSERT_TRUE(
        imports.back()->Send("POST /api/opml HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  }
  // The attacker's downloads are stalled now.
  ASSERT_TRUE(tavrin_test::eventually([&] { return feeds.RequestCount("/stall") >= 8; }, 20s));

  Figures figures;
  auto timed = [&](const char* what, int expected, auto call) {
    const auto started = Clock::now();
    const HttpAnswer answer = call();
    const auto took = Clock::now() - started;
    EXPECT_EQ(answer.status, expected) << what << ": " << answer.body;
    EXPECT_LT(took, kNormalRegistration) << what;
    figures.Note(tavrin, took);
    return answer;
  };
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    timed("/create", 200, [&] {
      return bridge_test::httpGet(port, "/create?url=" + feeds.Url("/calm?create" + n));
    });
    timed("POST /api/feeds", 201, [&] {
      return httpRequestFrom(kBystander, port, "POST", "/api/feeds",
                             jsonUrl(feeds.Url("/calm?api" + n)));
    });
    const HttpAnswer imported = timed("one-feed import", 200, [&] {
      return httpRequestFrom(kBystander, port, "POST", "/api/opml",
                             opml({feeds.Url("/calm?opml" + n)}));
    });
    EXPECT_NE(imported.body.find("\"status\":201"), std::string::npos) << imported.body;
    const auto started = Clock::now();
    EXPECT_EQ(bridge_test::httpGet(port, "/healthz").status, 200);
    EXPECT_LT(Clock::now() - started, kNormalAnswer);
  }
  report("70 imports of stalling feeds", tavrin, figures);

  // Nothing the attacker sent is lost: each import is answered once the feeds answer, those
  // beyond the budget with 429. The program's log is read meanwhile, so that it never waits on
  // a full pipe.
  stalling.gate.Open();
  const auto deadline = Clock::now() + 120s;
  std::vector<std::string> answers(imports.size());
  std::size_t finished = 0;
  while (finished < imports.size() && Clock::now() < deadline) {
    finished = 0;
    for (std::size_t i = 0; i < imports.size(); ++i) {
      if (imports[i] && !imports[i]->Receive(answers[i], Clock::now() + 5ms) &&
          answers[i].find("\r\n\r\n") != std::string::npos) {
        imports[i].reset();  // closed after its answer
      }
      finished += imports[i] ? 0 : 1;
    }
    (void)tavrin.WaitForLine("no such line", 5ms);
  }
  int answered = 0;
  for (const std::string& answer : answers) {
    answered += answer.starts_with("HTTP/1.1 200 ") || answer.starts_with("HTTP/1.1 429 ") ? 1 : 0;
  }
  EXPECT_EQ(answered, kImports);
}

TEST(HostileAddress, OneImportOfTwoHundredStallingFeedsLeavesImportsToOthers) {
  StallingFeeds stalling;
  FixtureHttpServer& feeds = stalling.server;
  TempDir dir;
  TavrinProcess tavrin(dir.path(), baseEnv(), binaryUnderTest());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();

  std::vector<std::string> urls;
  for (int i = 0; i < 200; ++i) urls.push_back(feeds.Url("/stall?" + std::to_string(i)));
  const std::string body = opml(urls);
  Loopback attack(port, kAttacker);
  ASSERT_TRUE(attack.Send("POST /api/opml HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  ASSERT_TRUE(tavrin_test::eventually([&] { return feeds.RequestCount("/stall") >= 8; }, 20s));

  Figures figures;
  for (int round = 0; round < 3; ++round) {
    const auto started = Clock::now();
    const HttpAnswer imported = httpRequestFrom(
        kBystander, port, "POST", "/api/opml", opml({feeds.Url("/calm?" + std::to_string(round))}));
    const auto took = Clock::now() - started;
    EXPECT_EQ(imported.status, 200);
    EXPECT_NE(imported.body.find("\"status\":201"), std::string::npos) << imported.body;
    EXPECT_LT(took, kNormalRegistration);
    figures.Note(tavrin, took);
  }
  report("one import of 200 stalling feeds", tavrin, figures);
  stalling.gate.Open();
}

TEST(HostileAddress, RegistrationsBeyondTheBudgetGet429WhileOthersRegister) {
  FixtureHttpServer feeds;
  feeds.Serve("/calm", oneItemFeed("Calm"));
  TempDir dir;
  TavrinProcess tavrin(dir.path(), baseEnv(), binaryUnderTest());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();

  // 300 registrations from one address at once, as fast as they are answered.
  constexpr int kRegistrations = 300;
  constexpr int kThreads = 16;
  std::mutex mutex;
  std::vector<HttpAnswer> answers;
  const auto started = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kRegistrations; i += kThreads) {
          HttpAnswer answer = httpRequestFrom(
              kAttacker, port, "GET", "/create?url=" + feeds.Url("/calm?" + std::to_string(i)));
          std::lock_guard lock(mutex);
          answers.push_back(std::move(answer));
        }
      });
    }
  }
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(Clock::now() - started).count();
  int accepted = 0;
  int refused = 0;
  for (const HttpAnswer& answer : answers) {
    if (answer.status == 200) ++accepted;
    if (answer.status != 429) continue;
    ++refused;
    const int retryAfter = std::atoi(answer.headers.at("retry-after").c_str());
    EXPECT_TRUE(retryAfter >= 1 && retryAfter <= 60) << answer.headers.at("retry-after");
    EXPECT_EQ(answer.body, "too many registrations from this address, try again in " +
                               answer.headers.at("retry-after") + " s");
  }
  std::printf("300 registrations from one address in %lld s: %d accepted, %d refused\n",
              static_cast<long long>(seconds), accepted, refused);
  // A burst of 60, and one a second after it.
  EXPECT_GE(accepted, 60);
  EXPECT_LE(accepted, 60 + seconds + 1);
  EXPECT_EQ(accepted + refused, kRegistrations);

  // The API and an import count against the same budget, and say so in JSON.
  const HttpAnswer api =
      httpRequestFrom(kAttacker, port, "POST", "/api/feeds", jsonUrl(feeds.Url("/calm?api")));
  EXPECT_EQ(api.status, 429);
  EXPECT_TRUE(api.body.starts_with("{\"error\":\"too many registrations from this address"))
      << api.body;
  EXPECT_FALSE(api.headers.at("retry-after").empty());
  const HttpAnswer import =
      httpRequestFrom(kAttacker, port, "POST", "/api/opml", opml({feeds.Url("/calm?opml")}));
  EXPECT_EQ(import.status, 429);

  // Another address registers at once, and the public page lists only what was accepted.
  const auto other = Clock::now();
  const HttpAnswer created =
      httpRequestFrom(kBystander, port, "GET", "/create?url=" + feeds.Url("/calm?bystander"));
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_LT(Clock::now() - other, kNormalRegistration);
  const std::string listing = bridge_test::httpGet(port, "/api/feeds?limit=1000").body;
  int listed = 0;
  for (std::size_t at = 0; (at = listing.find("\"url\":", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, accepted + 1);
}

TEST(HostileAddress, ForwardedAddressCountsOnlyWhenATrustedProxySendsIt) {
  FixtureHttpServer feeds;
  feeds.Serve("/calm", oneItemFeed("Calm"));
  TempDir dir;
  TavrinProcess tavrin(dir.path(),
                       baseEnv({{"TRUSTED_PROXIES", "127.0.0.1"},
                                {"REGISTRATIONS_PER_MINUTE", "1"},
                                {"MAX_CONNECTIONS_PER_ADDRESS", "1"}}),
                       binaryUnderTest());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();

  int n = 0;
  auto registerFrom = [&](const char* peer, const std::string& forwarded) {
    return httpRequestFrom(peer, port, "GET",
                           "/create?url=" + feeds.Url("/calm?" + std::to_string(n++)), "",
                           "X-Forwarded-For: " + forwarded + "\r\n")
        .status;
  };
  // From the trusted proxy, each forwarded client has its own budget of one...
  EXPECT_EQ(registerFrom("127.0.0.1", "127.0.0.9"), 200);
  EXPECT_EQ(registerFrom("127.0.0.1", "127.0.0.9"), 429);
  EXPECT_EQ(registerFrom("127.0.0.1", "127.0.0.10"), 200);
  // ...and what a client writes to the left of the proxy's entry does not change who it is.
  EXPECT_EQ(registerFrom("127.0.0.1", "127.0.0.77, 127.0.0.9"), 429);
  // From any other peer the header is only a claim: the peer's address counts.
  EXPECT_EQ(registerFrom("127.0.0.2", "127.0.0.11"), 200);
  EXPECT_EQ(registerFrom("127.0.0.2", "127.0.0.12"), 429);

  // The same for WebSockets, one each.
  auto connect = [&](const char* peer, const std::string& forwarded) {
    auto ws = std::make_unique<WsClient>(port, peer, "X-Forwarded-For: " + forwarded + "\r\n");
    return ws;
  };
  auto first = connect("127.0.0.1", "127.0.0.20");
  EXPECT_TRUE(first->open()) << first->status();
  EXPECT_EQ(connect("127.0.0.1", "127.0.0.20")->status(), "HTTP/1.1 429 Too Many Requests");
  auto second = connect("127.0.0.1", "127.0.0.21");
  EXPECT_TRUE(second->open()) << second->status();
  auto third = connect("127.0.0.3", "127.0.0.22");
  EXPECT_TRUE(third->open()) << third->status();
  EXPECT_EQ(connect("127.0.0.3", "127.0.0.23")->status(), "HTTP/1.1 429 Too Many Requests");
}

}  // namespace
