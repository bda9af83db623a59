// The app page (PAGE=app) under strangers who read its front page slowly and flood its search,
// against the real program with a large registry: each search looks at a bounded stretch of
// the registry and each slow read holds one block, so a normal visitor's search and page and a
// Nostr client are answered meanwhile, memory stays bounded, and the program serves afterwards.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/entity.h"
#include "bridge/state/feed_registry.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hostile_program.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/framework/hostile_ws_client.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/sanitized.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::Clock;
using bridge_test::eventsUntilEose;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using tavrin_test::FixtureHttpServer;
using tavrin_test::kSanitized;

constexpr int kFeeds = 20000;
constexpr int kSlowReaders = 30;
constexpr int kSearchers = 30;

// Registry records written straight into the program's store; every 100th feed is a podcast.
void fillRegistry(const std::string& directory) {
  auto registry = bridge::FeedRegistry::Open(directory);
  ASSERT_TRUE(registry) << registry.error().message();
  auto& space = *(*registry)->store().Space("").value();
  std::vector<bridge::KeyValueSpace::Record> records;
  for (int n = 0; n < kFeeds; ++n) {
    char key[65];
    std::snprintf(key, sizeof key, "%064x", n);
    const std::string kind = n % 100 == 0 ? "podcast" : "blog";
    const std::string url = "http://127.0.0.1:9/" + kind + "/" + std::to_string(n) + "/" +
                            std::string(60, 'f') + "?a=1&b='<2>'";
    records.emplace_back(key, bridge::encodeEntity(bridge::Entity{"", url}));
  }
  ASSERT_TRUE(space.PutMany(records));
}

// Asks for `target` with a small receive buffer and takes 1 KB every 20 ms, until the server
// ends the connection or `until`.
void readSlowly(int port, const std::string& target, Clock::time_point until) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char chunk[1024];
    while (Clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 0) > 0 && ::recv(fd, chunk, sizeof chunk, 0) <= 0) break;
    }
  }
  ::close(fd);
}

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HostileAppPage, SlowReadersAndASearchFloodLeaveOthersAnswered) {
  TempDir dir;
  fillRegistry((dir.path() / "db").string());
  FixtureHttpServer feeds;
  feeds.Serve("/small", bridge_test::rssWithItems(2));
  TavrinProcess tavrin(dir.path(), {{"HOST", "127.0.0.1"},
                                    {"PORT", "0"},
                                    {"SECRET", "hostile-app-page"},
                                    {"PAGE", "app"},
                                    bridge_test::kFetchLoopback});
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  auto created = bridge_test::httpGet(port, "/create?url=" + feeds.Url("/small"), 30s);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string normal =
      R"(["REQ","n",{"authors":[")" + bridge_test::createdKey(created) + R"("]}])";
  const auto front = bridge_test::httpGet(port, "/");
  ASSERT_EQ(front.status, 200);
  ASSERT_TRUE(holds(front.body, "id='next-feeds'"));
  ASSERT_LT(front.body.size(), 256u << 10);  // one page of feeds, not the registry

  // Slow readers of the front page, and searchers that match nothing, so that each of their
  // requests looks at as much of the registry as one request may.
  const auto until = Clock::now() + 3s;
  std::vector<std::thread> strangers;
  for (int i = 0; i < kSlowReaders; ++i) strangers.emplace_back(readSlowly, port, "/", until);
  std::atomic<int> searches = 0;
  for (int i = 0; i < kSearchers; ++i) {
    strangers.emplace_back([&] {
      while (Clock::now() < until) {
        if (bridge_test::httpGet(port, "/search?q=nothing-matches", 5s).status == 200) ++searches;
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  for (int round = 0; round < 2; ++round) {
    tavrin_hostile::RawClient ws;
    ASSERT_TRUE(ws.Connect(port) && ws.Handshake());
    ASSERT_TRUE(ws.SendText(normal));
    EXPECT_EQ(eventsUntilEose(ws, 5s), 3);  // the profile and two notes
    const auto started = Clock::now();
    const auto found = bridge_test::httpGet(port, "/search?q=PODCAST", 10s);
    const auto took = Clock::now() - started;
    EXPECT_EQ(found.status, 200);
    EXPECT_TRUE(holds(found.body, "<p id='search-summary'>10 feeds found among 1000 looked at."))
        << found.body.substr(0, 2000);
    EXPECT_TRUE(holds(found.body, "id='search-more'"));
    EXPECT_EQ(bridge_test::httpGet(port, "/", 10s).body, front.body);
    std::printf("during the flood: a search answered in %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  for (std::thread& stranger : strangers) stranger.join();
  std::printf("%d flooding searches answered in 3 s\n", searches.load());

  EXPECT_EQ(bridge_test::httpGet(port, "/").body, front.body);
  tavrin_hostile::RawClient after;
  ASSERT_TRUE(after.Connect(port) && after.Handshake() && after.SendText(normal));
  EXPECT_EQ(eventsUntilEose(after, 5s), 3);
  const std::size_t peak = tavrin.PeakResidentBytes();
  std::printf("peak resident memory %zu MiB\n", peak >> 20);
  if (!kSanitized) {
    EXPECT_LT(peak, 128u << 20);
  }
}

}  // namespace
