// The real program publishing to relays that misbehave, over loopback: one that answers with a
// message far over the client's bound, then garbage, answers for events never sent and a
// flood of notices before it accepts; one that takes the connection and never finishes the
// handshake. Publishing must get through once the relay behaves, and meanwhile the program's
// own clients are answered as ever. Also: the fetch guard keeps publishing off loopback unless
// FETCH_ADDRESSES=any, and bad PUBLISH_ settings end the start with status 1.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureResponse;

constexpr char kFeed[] =
    "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Calm feed</title>"
    "<link>http://127.0.0.1/</link><description>well behaved</description>"
    "<item><title>One</title><link>http://127.0.0.1/1</link>"
    "<pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate></item>"
    "<item><title>Two</title><link>http://127.0.0.1/2</link>"
    "<pubDate>Tue, 03 Jan 2006 15:04:05 GMT</pubDate></item></channel></rss>";

// A WebSocket relay on loopback whose first connections misbehave, one way each, in order;
// later ones accept every EVENT. Records the ids of the events it accepted.
class HostileRelay {
 public:
  enum class Way { kOversized, kNoHandshake, kGarbageThenAccept };

  explicit HostileRelay(std::vector<Way> ways) : ways_(std::move(ways)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~HostileRelay() {
    stopping_ = true;
    // shutdown, not close, wakes the blocked accept and reads.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }

  std::string Url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int Connections() const { return connectionCount_.load(); }
  std::set<std::string> Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      const int n = connectionCount_++;
      {
        std::lock_guard lock(mu_);
        open_.push_back(socket.native_handle());
      }
      const Way way = n < static_cast<int>(ways_.size()) ? ways_[n] : Way::kGarbageThenAccept;
      connections_.emplace_back(
          [this, way, s = std::move(socket)]() mutable { serve(std::move(s), way); });
    }
  }

  void serve(tcp::socket socket, Way way) {
    beast::error_code ec;
    if (way == Way::kNoHandshake) {
      // Holds the connection without a word until the client gives up.
      char bytes[512];
      while (!ec) socket.read_some(asio::buffer(bytes), ec);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    if (way == Way::kOversized) {
      ws.write(asio::buffer(std::string(3 << 20, 'x')), ec);
      beast::flat_buffer buffer;
      ws.read(buffer, ec);  // until the client drops it
      return;
    }
    for (const char* junk : {"not json", "[\"OK\",\"00\",true,\"\"]", "[\"OK\"]", "{}",
                             "[\"AUTH\"]", "[\"OK\",123,true,\"\"]"}) {
      ws.write(asio::buffer(std::string(junk)), ec);
    }
    for (int i = 0; i < 2000 && !ec; ++i)
      ws.write(asio::buffer(std::string("[\"NOTICE\",\"spam\"]")), ec);
    while (!ec && !stopping_) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) return;
      const std::string message = beast::buffers_to_string(buffer.data());
      const std::size_t at = message.find("\"id\":\"");
      if (!message.starts_with("[\"EVENT\"") || at == std::string::npos) continue;
      const std::string id = message.substr(at + 6, 64);
      {
        std::lock_guard lock(mu_);
        accepted_.insert(id);
      }
      ws.write(asio::buffer("[\"OK\",\"" + id + "\",true,\"\"]"), ec);
    }
  }

  const std::vector<Way> ways_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connectionCount_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;
  mutable std::mutex mu_;
  std::set<std::string> accepted_;
  std::vector<int> open_;  // every connection's socket, shut down at the end
};

std::map<std::string, std::string> publishingEnv(const std::string& relays) {
  return {{"SECRET", "hostile publish"},
          {"HOST", "127.0.0.1"},
          {"PORT", "0"},
          {"DB_PATH", "db"},
          {"EVENT_MODE", "nip01"},
          {"PUBLISH_RELAYS", relays},
          {"PUBLISH_RETRY_MAX", "1"},
          bridge_test::kFetchLoopback};
}

std::string registerFeed(int port, const std::string& url) {
  auto answer = bridge_test::httpGet(port, "/create?url=" + url, 30s);
  const auto at = answer.body.find("pubkey: ");
  return at == std::string::npos ? "" : answer.body.substr(at + 8, 64);
}

// Whether a REQ for `pubkey` gets its profile and notes and the EOSE, within the bound.
bool answered(int port, const std::string& pubkey) {
  auto client = tavrin_test::WsClient::Connect("127.0.0.1:" + std::to_string(port));
  if (!client) return false;
  client->SendText("[\"REQ\",\"s\",{\"authors\":[\"" + pubkey + "\"]}]");
  for (int i = 0; i < 10; ++i) {
    auto message = client->Receive(10s);
    if (!message) return false;
    // The profile, the relay list and both notes.
    if (message->starts_with("[\"EOSE\"")) return i == 4;
  }
  return false;
}

TEST(HostilePublishTarget, AMisbehavingRelayGetsTheFeedOnceItBehavesAndClientsAreAnswered) {
  HostileRelay relay({HostileRelay::Way::kOversized, HostileRelay::Way::kNoHandshake,
                      HostileRelay::Way::kGarbageThenAccept});
  FixtureHttpServer feeds;
  FixtureResponse feed;
  feed.headers = {{"Content-Type", "application/rss+xml"}};
  feed.body = kFeed;
  feeds.Serve("/feed", feed);
  TempDir dir;
  TavrinProcess tavrin(dir.path(), publishingEnv(relay.Url()));
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  const std::string pubkey = registerFeed(port, feeds.Url("/feed"));
  ASSERT_EQ(pubkey.size(), 64u) << tavrin.allOutput();
  // While the relay holds a connection without a handshake, the program answers its own.
  EXPECT_TRUE(answered(port, pubkey));
  // The oversized message drops the first connection; the silent one times out (10 s); the
  // third gets the profile, the relay list (naming the target alone: no PUBLIC_URL) and both
  // notes.
  EXPECT_TRUE(tavrin_test::eventually([&] { return relay.Accepted().size() == 4; }, 40s))
      << relay.Accepted().size() << " accepted\n"
      << tavrin.allOutput();
  EXPECT_GE(relay.Connections(), 3);
  EXPECT_TRUE(tavrin.WaitForLine("publish: lost " + relay.Url()));
  EXPECT_TRUE(answered(port, pubkey));
  // Counted once the relay's OKs, behind its flood of notices, are read.
  const std::string accepted = "tavrin_publish_accepted_total{target=\"" + relay.Url() + "\"} 4";
  EXPECT_TRUE(tavrin_test::eventually(
      [&] {
        return bridge_test::httpGet(port, "/metrics", 10s).body.find(accepted) != std::string::npos;
      },
      20s))
      << bridge_test::httpGet(port, "/metrics", 10s).body << tavrin.allOutput();
  EXPECT_EQ(tavrin.Signal(SIGTERM), true);
  EXPECT_EQ(tavrin.WaitForExit(15s), 0) << "a target's thread held up the clean stop";
}

TEST(HostilePublishTarget, ARelayHoldingTheHandshakeDoesNotHoldTheCleanStop) {
  HostileRelay relay(std::vector<HostileRelay::Way>(8, HostileRelay::Way::kNoHandshake));
  TempDir dir;
  TavrinProcess tavrin(dir.path(), publishingEnv(relay.Url()));
  ASSERT_NE(tavrin.Port(), 0) << tavrin.allOutput();
  ASSERT_TRUE(tavrin_test::eventually([&] { return relay.Connections() == 1; }, 10s));
  EXPECT_TRUE(tavrin.Signal(SIGTERM));
  // Exit status 0 is a stop within the program's own bound; the opening would take 10 s.
  EXPECT_EQ(tavrin.WaitForExit(15s), 0) << tavrin.allOutput();
}

TEST(HostilePublishTarget, FeedsRegisteredBeforePublishingAreSentOnceAcrossRestarts) {
  HostileRelay relay({});
  FixtureHttpServer feeds;
  FixtureResponse feed;
  feed.headers = {{"Content-Type", "application/rss+xml"}};
  feed.body = kFeed;
  feeds.Serve("/feed", feed);
  TempDir dir;
  auto plain = publishingEnv(relay.Url());
  plain.erase("PUBLISH_RELAYS");
  {
    TavrinProcess tavrin(dir.path(), plain);
    ASSERT_NE(tavrin.Port(), 0) << tavrin.allOutput();
    ASSERT_EQ(registerFeed(tavrin.Port(), feeds.Url("/feed")).size(), 64u) << tavrin.allOutput();
    tavrin.Signal(SIGTERM);
    ASSERT_EQ(tavrin.WaitForExit(15s), 0);
  }
  {
    TavrinProcess tavrin(dir.path(), publishingEnv(relay.Url()));
    ASSERT_NE(tavrin.Port(), 0) << tavrin.allOutput();
    EXPECT_TRUE(tavrin.WaitForLine("publish: 1 feeds to send to " + relay.Url()));
    EXPECT_TRUE(tavrin_test::eventually([&] { return relay.Accepted().size() == 4; }, 20s))
        << relay.Accepted().size() << " accepted\n"
        << tavrin.allOutput();
    // Recorded once answered; the stop then waits for nothing.
    EXPECT_TRUE(tavrin_test::eventually(
        [&] {
          return bridge_test::httpGet(tavrin.Port(), "/metrics", 10s)
                     .body.find("tavrin_publish_queued{target=\"" + relay.Url() + "\"} 0") !=
                 std::string::npos;
        },
        20s));
    tavrin.Signal(SIGTERM);
    ASSERT_EQ(tavrin.WaitForExit(15s), 0);
  }
  TavrinProcess again(dir.path(), publishingEnv(relay.Url()));
  ASSERT_NE(again.Port(), 0) << again.allOutput();
  EXPECT_TRUE(again.WaitForLine("publish: 0 feeds to send to " + relay.Url()))
      << "the feed goes again after a restart\n"
      << again.allOutput();
}

TEST(HostilePublishTarget, TheFetchGuardKeepsPublishingOffLoopback) {
  HostileRelay relay({});
  TempDir dir;
  auto env = publishingEnv(relay.Url());
  env.erase("FETCH_ADDRESSES");
  TavrinProcess tavrin(dir.path(), env);
  ASSERT_NE(tavrin.Port(), 0) << tavrin.allOutput();
  EXPECT_TRUE(tavrin.WaitForLine("is not public (FETCH_ADDRESSES=any allows it)"))
      << tavrin.allOutput();
  EXPECT_EQ(relay.Connections(), 0);
}

TEST(HostilePublishTarget, BadSettingsEndTheStartWithStatusOne) {
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"PUBLISH_RELAYS", "https://relay.example"}}, "PUBLISH_RELAYS: \"https://relay.example\""},
      {{{"PUBLISH_RELAYS", "wss://relay.example"}, {"EVENT_MODE", "classic"}},
       "PUBLISH_RELAYS needs EVENT_MODE=nip01"},
      {{{"PUBLISH_BACKFILL", "lots"}}, "PUBLISH_BACKFILL must be"},
  };
  for (const auto& [extra, message] : cases) {
    TempDir dir;
    std::map<std::string, std::string> env = {
        {"SECRET", "s"}, {"HOST", "127.0.0.1"}, {"PORT", "0"}, {"EVENT_MODE", "nip01"}};
    for (const auto& [name, value] : extra) env[name] = value;
    TavrinProcess tavrin(dir.path(), env);
    EXPECT_EQ(tavrin.WaitForExit(), 1) << message;
    EXPECT_NE(tavrin.allOutput().find(message), std::string::npos) << tavrin.allOutput();
  }
}

}  // namespace
