// The feed registry under abuse: the program killed with SIGKILL right after registrations were
// answered, and registry values corrupted by hand while it was down. Every answered
// registration must survive the kill; a corrupted record is left out of the page and the
// queries, and everything else keeps working.

#include <gtest/gtest.h>
#include <lmdb.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/framework/hostile_ws_client.h"
#include "tests/support/fixture_http_server.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::TavrinProcess;
using tavrin_test::FixtureHttpServer;
using tavrin_test::FixtureResponse;
using tavrin_test::oneItemFeed;

using bridge_test::TempDir;

std::map<std::string, std::string> tavrinEnv() {
  return {{"HOST", "127.0.0.1"},
          {"PORT", "0"},
          {"SECRET", "hostile-restart-secret"},
          bridge_test::kFetchLoopback};
}

// The public key "/create" answers for `url`; "" when it did not answer 200.
std::string registerFeed(int port, const std::string& url) {
  auto answer = bridge_test::httpGet(port, "/create?url=" + url, 20s);
  const auto at = answer.body.find("pubkey: ");
  if (answer.status != 200 || at == std::string::npos) return "";
  return answer.body.substr(at + 8);
}

// The authors of the profile events that one REQ for `authors` returns, in order.
std::vector<std::string> profileAuthors(int port, const std::vector<std::string>& authors) {
  std::string req = R"(["REQ","p",{"kinds":[0],"authors":[)";
  for (std::size_t i = 0; i < authors.size(); ++i) {
    req += (i ? ",\"" : "\"") + authors[i] + "\"";
  }
  req += "]}]";
  std::vector<std::string> found;
  tavrin_hostile::RawClient ws;
  if (!ws.Connect(port) || !ws.Handshake() || !ws.SendText(req)) return {"no connection"};
  while (auto message = ws.ReadText(20s)) {
    if (message->starts_with("[\"EOSE\"")) return found;
    const auto at = message->find("\"pubkey\":\"");
    if (message->starts_with("[\"EVENT\"") && at != std::string::npos) {
      found.push_back(message->substr(at + 10, 64));
    }
  }
  found.push_back("no EOSE");
  return found;
}

// Writes `records` into the registry in `dbDir` with LMDB itself, as a hand edit would.
void writeRegistryByHand(const std::string& dbDir,
                         const std::vector<std::pair<std::string, std::string>>& records) {
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, dbDir.c_str(), MDB_NOTLS, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  for (const auto& [key, value] : records) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    EXPECT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  }
  EXPECT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST(HostileRestart, RegistrationsAnsweredBeforeSigkillSurviveIt) {
  constexpr int kFeeds = 24;
  FixtureHttpServer feeds;
  std::vector<std::string> urls;
  for (int i = 0; i < kFeeds; ++i) {
    const std::string path = "/feed/" + std::to_string(i);
    feeds.Serve(path, oneItemFeed("Feed " + std::to_string(i)));
    urls.push_back(feeds.Url(path));
  }
  TempDir dir;
  std::vector<std::string> keys(kFeeds);
  {
    TavrinProcess tavrin(dir.path(), tavrinEnv());
    const int port = tavrin.Port();
    ASSERT_NE(port, 0) << tavrin.allOutput();
    std::vector<std::thread> threads;
    for (int i = 0; i < kFeeds; ++i) {
      threads.emplace_back([&, i] { keys[i] = registerFeed(port, urls[i]); });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kFeeds; ++i) ASSERT_EQ(keys[i].size(), 64u) << urls[i];
    // Leaving the scope kills the program with SIGKILL, the moment the last answer is in.
  }

  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  auto page = bridge_test::httpGet(port, "/");
  ASSERT_EQ(page.status, 200);
  for (int i = 0; i < kFeeds; ++i) {
    EXPECT_NE(page.body.find("<code>" + keys[i] + "</code>"), std::string::npos) << urls[i];
    EXPECT_NE(page.body.find(">" + urls[i] + "</a>"), std::string::npos) << urls[i];
  }
  EXPECT_EQ(profileAuthors(port, keys), keys);
}

TEST(HostileRestart, CorruptedRegistryValuesAreSkippedAndTheRestWorks) {
  FixtureHttpServer feeds;
  for (const char* name : {"/a", "/b", "/c"}) feeds.Serve(name, oneItemFeed(name));
  TempDir dir;
  std::string a, b, c;
  {
    TavrinProcess tavrin(dir.path(), tavrinEnv());
    const int port = tavrin.Port();
    ASSERT_NE(port, 0) << tavrin.allOutput();
    a = registerFeed(port, feeds.Url("/a"));
    b = registerFeed(port, feeds.Url("/b"));
    c = registerFeed(port, feeds.Url("/c"));
    ASSERT_EQ(a.size() + b.size() + c.size(), 3 * 64u);
  }

  const std::string zeros(64, '0'), effs(64, 'f');
  writeRegistryByHand((dir.path() / "db").string(),
                      {
                          {b, "{\"URL\": \"http://127.0.0.1/b"},
                          {zeros, "[\"an array, not a record\"]"},
                          {effs, std::string("\xff\xfe\x00garbage", 10)},
                      });

  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  auto page = bridge_test::httpGet(port, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(a), std::string::npos);
  EXPECT_NE(page.body.find(c), std::string::npos);
  for (const std::string& bad : {b, zeros, effs}) {
    EXPECT_EQ(page.body.find(bad), std::string::npos) << bad;
  }

  EXPECT_EQ(profileAuthors(port, {zeros, a, b, effs, c}), (std::vector<std::string>{a, c}));
  EXPECT_TRUE(tavrin.WaitForLine("got invalid json from db at key " + b, 5s)) << tavrin.allOutput();

  // Registering the damaged feed again writes a sound record over it.
  EXPECT_EQ(registerFeed(port, feeds.Url("/b")), b);
  EXPECT_EQ(profileAuthors(port, {a, b, c}), (std::vector<std::string>{a, b, c}));
  EXPECT_NE(bridge_test::httpGet(port, "/").body.find(b), std::string::npos);
}

}  // namespace
