// A registry of many feeds and fifty page loads at once from clients that read slowly, against
// the real program: the page goes out as the registry is read, so memory stays bounded while a
// normal visitor and a Nostr client are answered at once, and the program serves afterwards.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr int kFeeds = 10000;  // a page of about 3.4 MB
constexpr int kSlowReaders = 50;

// Registry records written straight into the program's store, as many registrations would.
void fillRegistry(const std::string& directory) {
  auto registry = bridge::FeedRegistry::Open(directory);
  ASSERT_TRUE(registry) << registry.error().message();
  auto& space = *(*registry)->store().Space("").value();
  std::vector<bridge::KeyValueSpace::Record> records;
  for (int n = 0; n < kFeeds; ++n) {
    char key[65];
    std::snprintf(key, sizeof key, "%064x", n);
    const std::string url = "http://127.0.0.1:9/feeds/" + std::to_string(n) + "/" +
                            std::string(60, 'f') + "?a=1&b='2'";
    records.emplace_back(key, bridge::encodeEntity(bridge::Entity{"", url}));
  }
  ASSERT_TRUE(space.PutMany(records));
}

// Asks for the page with a small receive buffer and takes 1 KB every 20 ms, until the server
// ends the connection or `until`.
void readSlowly(int port, Clock::time_point until) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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

template <typename Duration>
long long inMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct TimedLoad {
  Clock::duration firstByte{}, total{};
  std::string body;
};

// One page load, timed to its first byte and to its end.
TimedLoad loadPage(int port) {
  TimedLoad load;
  bridge_test::Loopback conn(port);
  const auto started = Clock::now();
  if (!conn.ok() || !conn.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return load;
  }
  std::string raw;
  const auto deadline = started + 5s;
  while (conn.Receive(raw, deadline)) {
    if (load.firstByte == Clock::duration{}) load.firstByte = Clock::now() - started;
  }
  load.total = Clock::now() - started;
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd != std::string::npos) load.body = bridge_test::unchunked(raw.substr(headEnd + 4));
  return load;
}

TEST(HostilePage, FiftySlowLoadsOfALargePageStayBounded) {
  TempDir dir;
  fillRegistry((dir.path() / "db").string());
  FixtureHttpServer feeds;
  feeds.Serve("/small", bridge_test::rssWithItems(2));
  TavrinProcess tavrin(dir.path(), {{"HOST", "127.0.0.1"},
                                    {"PORT", "0"},
                                    {"SECRET", "hostile-page"},
                                    bridge_test::kFetchLoopback});
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  auto created = bridge_test::httpGet(port, "/create?url=" + feeds.Url("/small"), 30s);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = bridge_test::createdKey(created);
  const std::string normal = R"(["REQ","n",{"authors":[")" + key + R"("]}])";
  const auto page = bridge_test::httpGet(port, "/");
  ASSERT_EQ(page.status, 200);
  ASSERT_GT(page.body.size(), 3u << 20);
  ASSERT_TRUE(page.body.ends_with("</html>"));

  // The server's write limit (2 s) ends each slow load; they stop reading after 3 s at most.
  std::vector<std::thread> readers;
  const auto until = Clock::now() + 3s;
  for (int i = 0; i < kSlowReaders; ++i) readers.emplace_back(readSlowly, port, until);
  std::this_thread::sleep_for(300ms);
  for (int round = 0; round < 2; ++round) {
    tavrin_hostile::RawClient ws;
    ASSERT_TRUE(ws.Connect(port) && ws.Handshake());
    const auto started = Clock::now();
    ASSERT_TRUE(ws.SendText(normal));
    EXPECT_EQ(eventsUntilEose(ws, 5s), 3);  // the profile and two notes
    const auto answered = Clock::now() - started;
    EXPECT_LT(answered, 1s);
    // The page starts at once and comes whole within the server's write limit (2 s). While the
    // slow loads first fill their sockets' buffers (about 1 MB each on loopback), its later
    // blocks share the workers with theirs, so on few cores the whole page may take longer
    // than a second.
    const TimedLoad during = loadPage(port);
    EXPECT_EQ(during.body, page.body);
    EXPECT_LT(during.firstByte, 1s);
    std::printf("during the loads: REQ answered in %lld ms, page's first byte in %lld ms, "
                "all of it in %lld ms\n",
                static_cast<long long>(inMs(answered)), static_cast<long long>(inMs(during.firstByte)),
                static_cast<long long>(inMs(during.total)));
  }
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(bridge_test::httpGet(port, "/").body, page.body);
  tavrin_hostile::RawClient after;
  ASSERT_TRUE(after.Connect(port) && after.Handshake() && after.SendText(normal));
  EXPECT_EQ(eventsUntilEose(after, 5s), 3);
  const std::size_t peak = tavrin.PeakResidentBytes();
  std::printf("page %zu bytes, peak resident memory %zu MiB\n", page.body.size(), peak >> 20);
  // Whole pages would take at least 50 x 3.4 MB.
  if (!kSanitized) {
    EXPECT_LT(peak, 128u << 20);
  }
}

}  // namespace
