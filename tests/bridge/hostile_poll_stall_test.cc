// The real program with UPDATES=live against servers that stall: 40 feeds on 40 names of one
// address that answer and then stall, and apart from them 40 feeds naming a hub that stalls.
// Neither may hold the polls of a victim feed on another address: polled every second, it must
// be polled at least half as often while the attack runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hostile_program.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/eventually.h"
#include "tests/support/fixture_http_server.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::TavrinProcess;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureRequest;
using tavrin_test::FixtureResponse;

constexpr int kAttackers = 40;
// The victim is due every second (POLL_MIN = POLL_MAX = 1); within 2x of its schedule means at
// least half the window's polls.
constexpr auto kWindow = 10s;
constexpr int kLeastVictimPolls = 5;

FixtureResponse feed(const std::string& title, const std::string& extraChannelXml = "") {
  FixtureResponse response;
  response.headers = {{"Content-Type", "application/rss+xml"}};
  response.body =
      "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:atom=\"http://www.w3.org/2005/Atom\">"
      "<channel><title>" +
      title + "</title><link>http://127.0.0.1/</link><description>d</description>" +
      extraChannelXml +
      "<item><title>one</title><link>http://127.0.0.1/one</link>"
      "<pubDate>Mon, 21 Dec 2026 07:00:00 GMT</pubDate></item></channel></rss>";
  return response;
}

// Headers and half a body, then nothing until the server stops: only a deadline ends it.
FixtureResponse stalled(FixtureResponse response) {
  response.stallBody = true;
  response.announcedLength = 1 << 20;
  return response;
}

std::map<std::string, std::string> liveEnv(int port) {
  return {{"HOST", "127.0.0.1"},
          {"PORT", std::to_string(port)},
          {"SECRET", "poll stall secret"},
          bridge_test::kFetchLoopback,
          {"UPDATES", "live"},
          {"POLL_MIN", "1"},
          {"POLL_MAX", "1"},
          {"REGISTRATIONS_PER_MINUTE", "0"},
          {"PUBLIC_URL", "http://127.0.0.1:" + std::to_string(port)}};
}

// The program, the victim on 127.0.0.2 and the attackers' feeds on 127.0.0.1, each attacker
// under a name of its own ("a7.localhost", which libcurl resolves to loopback itself).
class PollStall : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_test::raiseDescriptorLimit();
    victim_.Serve("/victim", feed("victim"));
    port_ = bridge_test::freeLoopbackPort();
    ASSERT_GT(port_, 0);
    tavrin_ = std::make_unique<TavrinProcess>(dir_.path().string(), liveEnv(port_),
                                              bridge_test::binaryUnderTest());
    ASSERT_EQ(tavrin_->Port(), port_) << tavrin_->allOutput();
  }

  std::string AttackerUrl(int i) const {
    return "http://a" + std::to_string(i) + ".localhost:" + std::to_string(attackers_.port()) +
           "/a" + std::to_string(i);
  }

  // Registers the victim and the attackers and subscribes to all of them.
  void RegisterAndSubscribe() {
    std::vector<std::string> keys;
    for (int i = 0; i < kAttackers; ++i) keys.push_back(Register(AttackerUrl(i)));
    keys.push_back(Register(victim_.Url("/victim")));
    ASSERT_TRUE(subscriber_.Connect(port_) && subscriber_.Handshake());
    std::string req = R"(["REQ","all",{"kinds":[1],"authors":[)";
    for (std::size_t i = 0; i < keys.size(); ++i) req += (i ? ",\"" : "\"") + keys[i] + "\"";
    ASSERT_TRUE(subscriber_.SendText(req + "]}]"));
    ASSERT_EQ(bridge_test::eventsUntilEose(subscriber_, 30s), kAttackers + 1)
        << tavrin_->allOutput();
  }

  std::string Register(const std::string& url) {
    auto answer = bridge_test::httpGet(port_, "/create?url=" + url, 30s);
    const auto at = answer.body.find("pubkey: ");
    EXPECT_TRUE(answer.status == 200 && at != std::string::npos) << url << ": " << answer.body;
    return at == std::string::npos ? "" : answer.body.substr(at + 8);
  }

  // Waits while reading the program's log, so that its writes never wait for the pipe, and the
  // subscription, whose pings are answered, so that it stays open.
  void Wait(std::chrono::milliseconds wait) {
    const auto end = bridge_test::Clock::now() + wait;
    while (bridge_test::Clock::now() < end) {
      tavrin_->WaitForLine("\n", 100ms);
      subscriber_.ReadText(100ms);
    }
  }

  // The victim's polls over the window, after the attack has had a few seconds to take hold.
  int VictimPollsDuringAttack(const char* attack) {
    Wait(3s);
    const int before = victim_.RequestCount("/victim");
    Wait(kWindow);
    const int polls = victim_.RequestCount("/victim") - before;
    std::printf("[ figures  ] %s: the victim was polled %d times in %lld s\n", attack, polls,
                static_cast<long long>(kWindow.count()));
    return polls;
  }

  bridge_test::TempDir dir_;
  FixtureHttpServer victim_{"127.0.0.2"};
  FixtureHttpServer attackers_;
  FixtureHttpServer hub_;
  int port_ = 0;
  std::unique_ptr<TavrinProcess> tavrin_;
  tavrin_hostile::RawClient subscriber_;
};

TEST_F(PollStall, FeedsOnManyNamesOfOneStallingServerLeaveOtherFeedsTheirPolls) {
  // Each answers until told to stall: by then the scheduler has polled it and knows its address.
  std::atomic<bool> stalling = false;
  for (int i = 0; i < kAttackers; ++i) {
    attackers_.Handle("/a" + std::to_string(i), [&stalling](const FixtureRequest&) {
      return stalling ? stalled(feed("attacker")) : feed("attacker");
    });
  }
  ASSERT_NO_FATAL_FAILURE(RegisterAndSubscribe());
  std::map<int, int> registered;
  for (int i = 0; i < kAttackers; ++i)
    registered[i] = attackers_.RequestCount("/a" + std::to_string(i));
  ASSERT_TRUE(tavrin_test::eventually(
      [&] {
        for (int i = 0; i < kAttackers; ++i) {
          if (attackers_.RequestCount("/a" + std::to_string(i)) <= registered[i]) return false;
        }
        return true;
      },
      30s))
      << tavrin_->allOutput();
  stalling = true;

  const int polls = VictimPollsDuringAttack("40 stalling feeds");
  EXPECT_GE(polls, kLeastVictimPolls) << tavrin_->allOutput();
}

TEST_F(PollStall, FeedsNamingAStallingHubLeaveOtherFeedsTheirPolls) {
  hub_.Serve("/hub", stalled(FixtureResponse{.status = 202, .reason = "Accepted"}));
  const std::string link = "<atom:link rel=\"hub\" href=\"" + hub_.Url("/hub") + "\"/>";
  for (int i = 0; i < kAttackers; ++i)
    attackers_.Serve("/a" + std::to_string(i), feed("hubbed", link));
  ASSERT_NO_FATAL_FAILURE(RegisterAndSubscribe());
  ASSERT_TRUE(tavrin_test::eventually([&] { return hub_.RequestCount("/hub") >= 2; }, 30s))
      << tavrin_->allOutput();

  const int polls = VictimPollsDuringAttack("40 feeds naming a stalling hub");
  EXPECT_GE(polls, kLeastVictimPolls) << tavrin_->allOutput();
  // The hubbed feeds are polled on as well.
  int asked = 0;
  for (int i = 0; i < kAttackers; ++i) asked += attackers_.RequestCount("/a" + std::to_string(i));
  EXPECT_GT(asked, 3 * kAttackers);
}

}  // namespace
