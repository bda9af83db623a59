// Hubs that verify a subscription with a lease at the ends of what a number can be (0, below 0,
// 2^31, 2^63-1, 2^64) or with no number at all: the program subscribes to each hub once and
// stays quiet, rather than renewing every second, while a well-behaved hub's pushes still
// reach a subscriber.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hub_leases.h"
#include "tests/support/eventually.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::HubLeases;
using bridge_test::TavrinProcess;

// The last one is the well-behaved hub.
const std::vector<std::string> kLeases = {
    "0", "-1", "2147483648", "9223372036854775807", "18446744073709551616", "abc", "", "1", "3600"};

TEST(HostileHubLease, ExtremeLeasesBringOneSubscriptionEachAndNoRenewalLoop) {
  HubLeases rig(kLeases);
  const int port = bridge_test::freeLoopbackPort();
  ASSERT_GT(port, 0);
  bridge_test::TempDir dir;
  // POLL_MIN bounds how soon a hub is asked again (a lease of 1 s is renewed after it, or
  // asked again at the next poll); the test watches well within it. It is also how often the
  // program looks for new subscriptions, and the feeds the REQ just read are first polled
  // POLL_MIN after that: the hubs are asked within about 20 s.
  TavrinProcess tavrin(dir.path().string(), HubLeases::Env(port, 10, 3600));
  ASSERT_EQ(tavrin.Port(), port) << tavrin.allOutput();
  const std::vector<std::string> keys = rig.Register(port);
  for (const std::string& key : keys) ASSERT_EQ(key.size(), 64u) << tavrin.allOutput();

  bridge_test::WsClient subscriber(port);
  ASSERT_TRUE(subscriber.open());
  ASSERT_TRUE(subscriber.SendText(HubLeases::NotesOf("all", keys)));
  int stored = 0;
  while (auto message = subscriber.ReadText()) {
    if (message->starts_with("[\"EOSE\"")) break;
    ++stored;
  }
  EXPECT_EQ(stored, static_cast<int>(keys.size()));
  for (std::size_t i = 0; i < rig.size(); ++i) {
    ASSERT_TRUE(rig.hub(i).WaitForVerifications(1, 30s)) << kLeases[i] << "\n"
                                                         << tavrin.allOutput();
    ASSERT_EQ(rig.hub(i).Subscriptions().size(), 1u) << kLeases[i];
    EXPECT_TRUE(rig.hub(i).Subscriptions()[0].verified) << kLeases[i];
  }

  // A renewal loop asks again within a second or two; none may come.
  EXPECT_FALSE(tavrin_test::eventually(
      [&] { return rig.SubscribeRequests() > static_cast<int>(rig.size()); }, 4s));
  for (std::size_t i = 0; i < rig.size(); ++i) {
    EXPECT_EQ(rig.hub(i).SubscribeRequests(), 1) << kLeases[i];
  }

  // Beside them, the well-behaved hub's push reaches the subscriber, and a new client is answered.
  const std::size_t good = rig.size() - 1;
  EXPECT_EQ(rig.hub(good).Publish(rig.FeedUrl(good), rig.WithNewItem(good, "two")),
            std::vector<int>{200});
  auto pushed = subscriber.ReadText(10s);
  ASSERT_TRUE(pushed) << tavrin.allOutput();
  EXPECT_NE(pushed->find("**two**"), std::string::npos) << *pushed;
  bridge_test::WsClient other(port);
  ASSERT_TRUE(other.open());
  ASSERT_TRUE(other.SendText(HubLeases::NotesOf("one", {keys[good]})));
  auto answered = other.ReadText(10s);
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->starts_with("[\"EVENT\",\"one\"")) << *answered;
}

}  // namespace
