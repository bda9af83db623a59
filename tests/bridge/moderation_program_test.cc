// Moderation through the management API of the real program: each method called with a NIP-98
// authorisation of an ADMIN_PUBKEYS key, its effect seen where a visitor or a Nostr client would
// see it (REQ answers, the page, the JSON API, the OPML export, NIP-05, WebSockets and
// registrations from a blocked address), kept across a restart, and undone.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nostr/nip19.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/fixture_http_server.h"
#include "tests/support/nip98_token.h"

namespace {

using namespace std::chrono_literals;
using bridge_test::HttpAnswer;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;
using tavrin_test::FixtureHttpServer;
using tavrin_test::oneItemFeed;

constexpr char kAdminKey[] = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr char kStrangerKey[] = "0000000000000000000000000000000000000000000000000000000000000005";
constexpr char kBlocked[] = "127.0.0.2";

std::map<std::string, std::string> tavrinEnv(bool admins = true) {
  std::map<std::string, std::string> env = {{"HOST", "127.0.0.1"},
                                            {"PORT", "0"},
                                            {"SECRET", "moderation-secret"},
                                            {"FETCH_ADDRESSES", "any"}};
  if (admins) env["ADMIN_PUBKEYS"] = *nostr::publicKeyOf(kAdminKey);
  return env;
}

std::string rpcBody(const std::string& method, const std::vector<std::string>& params) {
  std::string body = "{\"method\":\"" + method + "\",\"params\":[";
  for (std::size_t i = 0; i < params.size(); ++i) body += (i ? ",\"" : "\"") + params[i] + "\"";
  return body + "]}";
}

std::string authorisation(const std::string& key, const std::string& url, const std::string& method,
                          const std::string& body) {
  return "Authorization: " +
         bridge_test::authorisationHeader({.privateKey = key,
                                           .url = url,
                                           .method = method,
                                           .body = body,
                                           .createdAt = std::time(nullptr)}) +
         "\r\n";
}

HttpAnswer manage(int port, const std::string& method, const std::vector<std::string>& params,
                  const std::string& key = kAdminKey) {
  const std::string body = rpcBody(method, params);
  return bridge_test::httpRequest(port, "POST", "/", body,
                                  "Content-Type: application/nostr+json+rpc\r\n" +
                                      authorisation(key, "http://127.0.0.1/", "POST", body));
}

// The result member of a successful call, as JSON text.
std::string result(int port, const std::string& method, const std::vector<std::string>& params) {
  HttpAnswer answer = manage(port, method, params);
  EXPECT_EQ(answer.status, 200) << method << ": " << answer.body;
  EXPECT_TRUE(answer.body.starts_with("{\"result\":")) << method << ": " << answer.body;
  return answer.body;
}

std::string registerFeed(int port, const std::string& url, const char* source = nullptr) {
  auto answer =
      bridge_test::httpRequestFrom(source, port, "GET", "/create?url=" + url, "", "", 20s);
  const auto at = answer.body.find("pubkey: ");
  if (answer.status != 200 || at == std::string::npos) return "";
  return answer.body.substr(at + 8);
}

// The events one REQ answers before its EOSE, as their JSON texts; {"no EOSE"} without one.
std::vector<std::string> answered(int port, const std::string& filter) {
  bridge_test::WsClient ws(port);
  if (!ws.open() || !ws.SendText(R"(["REQ","m",)" + filter + "]")) return {"no connection"};
  std::vector<std::string> events;
  while (auto message = ws.ReadText(20s)) {
    if (message->starts_with("[\"EOSE\"")) return events;
    events.push_back(*message);
  }
  return {"no EOSE"};
}

std::string authorsFilter(const std::vector<std::string>& keys, int kind) {
  std::string filter = "{\"kinds\":[" + std::to_string(kind) + "],\"authors\":[";
  for (std::size_t i = 0; i < keys.size(); ++i) filter += (i ? ",\"" : "\"") + keys[i] + "\"";
  return filter + "]}";
}

std::string jsonMember(const std::string& json, const std::string& name) {
  const std::string opener = "\"" + name + "\":\"";
  const auto at = json.find(opener);
  if (at == std::string::npos) return "";
  const auto start = at + opener.size();
  return json.substr(start, json.find('"', start) - start);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Where a visitor or client sees the feed `key` at `url` named `name`: REQ, page, JSON API,
// OPML and NIP-05 each say whether it is there.
struct Seen {
  bool req, page, list, entry, opml, nip05;
  friend bool operator==(const Seen&, const Seen&) = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "req " << s.req << " page " << s.page << " list " << s.list << " entry " << s.entry
             << " opml " << s.opml << " nip05 " << s.nip05;
}

Seen seen(int port, const std::string& key, const std::string& url, const std::string& name) {
  return {
      .req = answered(port, authorsFilter({key}, 0)).size() == 1,
      .page = contains(bridge_test::httpGet(port, "/").body, key),
      .list = contains(bridge_test::httpGet(port, "/api/feeds").body, key),
      .entry = bridge_test::httpGet(port, "/api/feeds/" + key).status == 200,
      .opml = contains(bridge_test::httpGet(port, "/opml").body, url),
      .nip05 =
          contains(bridge_test::httpGet(port, "/.well-known/nostr.json?name=" + name).body, key),
  };
}

constexpr Seen kEverywhere{true, true, true, true, true, true};
constexpr Seen kNowhere{false, false, false, false, false, false};

TEST(ModerationProgram, CallsWithoutAValidAdminAuthorisationAre401) {
  TempDir dir;
  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  const std::string body = rpcBody("supportedmethods", {});
  const std::string rpc = "Content-Type: application/nostr+json+rpc\r\n";
  EXPECT_EQ(bridge_test::httpRequest(port, "POST", "/", body, rpc).status, 401);
  EXPECT_EQ(manage(port, "supportedmethods", {}, kStrangerKey).status, 401);
  // Signed for another body: the payload hash gives it away.
  EXPECT_EQ(
      bridge_test::httpRequest(port, "POST", "/", body,
                               rpc + authorisation(kAdminKey, "http://127.0.0.1/", "POST",
                                                   rpcBody("banpubkey", {std::string(64, 'a')})))
          .status,
      401);
  // Signed for another URL.
  EXPECT_EQ(bridge_test::httpRequest(
                port, "POST", "/", body,
                rpc + authorisation(kAdminKey, "http://elsewhere.example/", "POST", body))
                .status,
            401);
  const std::string methods = result(port, "supportedmethods", {});
  for (const char* method :
       {"banpubkey", "unbanpubkey", "listbannedpubkeys", "banevent", "listbannedevents", "blockip",
        "unblockip", "listblockedips", "blockhost", "removefeed"}) {
    EXPECT_TRUE(contains(methods, std::string("\"") + method + "\"")) << method;
  }
  EXPECT_TRUE(contains(manage(port, "nosuchmethod", {}).body, "\"error\""));
  EXPECT_TRUE(contains(manage(port, "banpubkey", {"not a key"}).body, "\"error\""));
  // The page, NIP-11 and WebSockets on "/" are as they were.
  EXPECT_EQ(bridge_test::httpGet(port, "/").status, 200);
  EXPECT_TRUE(bridge_test::WsClient(port).open());
}

TEST(ModerationProgram, AnAuthorisationIsGoodForOneCallAndTheMediaTypeMayCarryParameters) {
  TempDir dir;
  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  const std::string body = rpcBody("supportedmethods", {});
  const std::string signedOnce = authorisation(kAdminKey, "http://127.0.0.1/", "POST", body);
  const std::string rpc = "Content-Type: application/nostr+json+rpc\r\n";
  EXPECT_EQ(bridge_test::httpRequest(port, "POST", "/", body, rpc + signedOnce).status, 200);
  // The same signed event again, as a replay would send it: once is all it is good for, also
  // with the headers written otherwise.
  for (const std::string& type :
       {rpc, std::string("Content-Type: Application/Nostr+JSON+RPC; charset=utf-8\r\n")}) {
    const auto replay = bridge_test::httpRequest(port, "POST", "/", body, type + signedOnce);
    EXPECT_EQ(replay.status, 401) << type;
    EXPECT_TRUE(contains(replay.body, "used already")) << replay.body;
  }
  // A media type with parameters, another letter case or blanks is still the management call.
  for (const char* type : {"application/nostr+json+rpc; charset=utf-8",
                           "APPLICATION/NOSTR+JSON+RPC", " application/nostr+json+rpc ;q=1"}) {
    const std::string fresh = rpcBody("listbannedpubkeys", {type});
    const auto call =
        bridge_test::httpRequest(port, "POST", "/", fresh,
                                 "Content-Type: " + std::string(type) + "\r\n" +
                                     authorisation(kAdminKey, "http://127.0.0.1/", "POST", fresh));
    EXPECT_EQ(call.status, 200) << type;
    EXPECT_EQ(call.body, "{\"result\":[]}") << type;
  }
  // Another media type is the page, as before.
  const auto other =
      bridge_test::httpRequest(port, "POST", "/", body, "Content-Type: application/nostr+json\r\n");
  EXPECT_TRUE(contains(other.body, "<html")) << other.body;
}

TEST(ModerationProgram, ABannedFeedIsGoneEverywhereAcrossARestartAndUnbanningRestoresIt) {
  FixtureHttpServer feeds;
  feeds.Serve("/a", oneItemFeed("Feed A"));
  feeds.Serve("/b", oneItemFeed("Feed B"));
  TempDir dir;
  std::string a, b, nameA;
  {
    TavrinProcess tavrin(dir.path(), tavrinEnv());
    const int port = tavrin.Port();
    ASSERT_NE(port, 0) << tavrin.allOutput();
    a = registerFeed(port, feeds.Url("/a"));
    b = registerFeed(port, feeds.Url("/b"));
    ASSERT_EQ(a.size() + b.size(), 128u) << tavrin.allOutput();
    nameA = jsonMember(bridge_test::httpGet(port, "/api/feeds/" + a).body, "name");
    ASSERT_FALSE(nameA.empty());
    ASSERT_EQ(seen(port, a, feeds.Url("/a"), nameA), kEverywhere);

    EXPECT_EQ(result(port, "banpubkey", {a, "spam"}), "{\"result\":true}");
    EXPECT_TRUE(contains(result(port, "listbannedpubkeys", {}),
                         "{\"pubkey\":\"" + a + "\",\"reason\":\"spam\"}"));
    EXPECT_EQ(seen(port, a, feeds.Url("/a"), nameA), kNowhere);
    EXPECT_TRUE(answered(port, authorsFilter({a}, 1)).empty());
    // Registering it again does not bring it back.
    EXPECT_EQ(registerFeed(port, feeds.Url("/a")), "");
    EXPECT_EQ(answered(port, authorsFilter({a, b}, 0)).size(), 1u);
  }
  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  EXPECT_EQ(seen(port, a, feeds.Url("/a"), nameA), kNowhere);
  EXPECT_EQ(result(port, "unbanpubkey", {a}), "{\"result\":true}");
  EXPECT_EQ(result(port, "listbannedpubkeys", {}), "{\"result\":[]}");
  EXPECT_EQ(seen(port, a, feeds.Url("/a"), nameA), kEverywhere);
}

TEST(ModerationProgram, ABannedEventIsLeftOutOfAnswersAndTheRestStays) {
  FixtureHttpServer feeds;
  // Dated, so that its note keeps one id from call to call (an undated one takes the time of
  // each call, and with it a new id once a second has passed).
  tavrin_test::FixtureResponse feed = oneItemFeed("Feed A");
  const std::string item = "<item><title>only item</title>";
  feed.body.replace(feed.body.find(item), item.size(),
                    item + "<pubDate>Wed, 02 Oct 2002 08:00:00 GMT</pubDate>");
  feeds.Serve("/a", feed);
  TempDir dir;
  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  const std::string a = registerFeed(port, feeds.Url("/a"));
  ASSERT_EQ(a.size(), 64u);
  const auto notes = answered(port, authorsFilter({a}, 1));
  ASSERT_EQ(notes.size(), 1u);
  const std::string id = jsonMember(notes[0], "id");
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(result(port, "banevent", {id, "off topic"}), "{\"result\":true}");
  EXPECT_TRUE(contains(result(port, "listbannedevents", {}), "\"id\":\"" + id + "\""));
  EXPECT_TRUE(answered(port, authorsFilter({a}, 1)).empty());
  EXPECT_EQ(answered(port, authorsFilter({a}, 0)).size(), 1u);
  EXPECT_EQ(result(port, "allowevent", {id}), "{\"result\":true}");
  EXPECT_EQ(answered(port, authorsFilter({a}, 1)).size(), 1u);
}

TEST(ModerationProgram, ABlockedAddressIsRefusedWebSocketsAndRegistrationsAndOthersAreNot) {
  FixtureHttpServer feeds;
  feeds.Serve("/a", oneItemFeed("Feed A"));
  feeds.Serve("/b", oneItemFeed("Feed B"));
  TempDir dir;
  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  bridge_test::WsClient before(port, kBlocked);
  ASSERT_TRUE(before.open());
  EXPECT_EQ(result(port, "blockip", {"127.0.0.2/32", "abuse"}), "{\"result\":true}");
  EXPECT_TRUE(
      contains(result(port, "listblockedips", {}), "{\"ip\":\"127.0.0.2\",\"reason\":\"abuse\"}"));
  bridge_test::WsClient blocked(port, kBlocked);
  EXPECT_FALSE(blocked.open());
  EXPECT_TRUE(contains(blocked.status(), " 403 ")) << blocked.status();
  // Naming another client is believed of trusted proxies only.
  bridge_test::WsClient disguised(port, kBlocked, "X-Forwarded-For: 127.0.0.9\r\n");
  EXPECT_FALSE(disguised.open()) << disguised.status();
  const auto create =
      bridge_test::httpRequestFrom(kBlocked, port, "GET", "/create?url=" + feeds.Url("/a"));
  EXPECT_EQ(create.status, 403);
  EXPECT_EQ(bridge_test::httpRequestFrom(kBlocked, port, "POST", "/api/feeds",
                                         "{\"url\":\"" + feeds.Url("/a") + "\"}")
                .status,
            403);
  // Everyone else is served as before, beside the blocked address.
  EXPECT_TRUE(bridge_test::WsClient(port, "127.0.0.3").open());
  EXPECT_EQ(registerFeed(port, feeds.Url("/b"), "127.0.0.3").size(), 64u);
  EXPECT_TRUE(contains(bridge_test::httpGet(port, "/metrics").body,
                       "tavrin_connections_refused_total{reason=\"blocked\"} 2"));
  EXPECT_EQ(result(port, "unblockip", {"127.0.0.2"}), "{\"result\":true}");
  EXPECT_TRUE(bridge_test::WsClient(port, kBlocked).open());
  EXPECT_EQ(registerFeed(port, feeds.Url("/a"), kBlocked).size(), 64u);
}

// The close frame's code, or 0 when the connection ended without one within the wait.
int closeCode(bridge_test::WsClient& ws) {
  while (auto frame = ws.ReadFrame(20s)) {
    if (frame->first != 0x8) continue;
    if (frame->second.size() < 2) return 1005;
    return (static_cast<unsigned char>(frame->second[0]) << 8) |
           static_cast<unsigned char>(frame->second[1]);
  }
  return 0;
}

TEST(ModerationProgram, OpenWebSocketsOfANewlyBlockedAddressOrRangeAreClosedAndOthersStay) {
  FixtureHttpServer feeds;
  feeds.Serve("/a", oneItemFeed("Feed A"));
  TempDir dir;
  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  const std::string a = registerFeed(port, feeds.Url("/a"));
  ASSERT_EQ(a.size(), 64u);
  const std::string req = R"(["REQ","live",)" + authorsFilter({a}, 1) + "]";
  bridge_test::WsClient single(port, kBlocked), inRange(port, "127.0.0.5"),
      bystander(port, "127.0.0.3");
  for (bridge_test::WsClient* ws : {&single, &inRange, &bystander}) {
    ASSERT_TRUE(ws->open());
    ASSERT_TRUE(ws->SendText(req));
    ASSERT_TRUE(ws->ReadText(20s));  // the note
    ASSERT_TRUE(contains(ws->ReadText(20s).value_or(""), "EOSE"));
  }
  EXPECT_EQ(result(port, "blockip", {"127.0.0.2", "abuse"}), "{\"result\":true}");
  EXPECT_EQ(closeCode(single), 1008);
  EXPECT_FALSE(single.ReadFrame(20s)) << "still open after its close";
  EXPECT_EQ(result(port, "blockip", {"127.0.0.4/30", "abuse"}), "{\"result\":true}");
  EXPECT_EQ(closeCode(inRange), 1008);
  // The bystander was neither closed nor slowed: it is answered as before.
  ASSERT_TRUE(bystander.SendText(R"(["REQ","again",)" + authorsFilter({a}, 0) + "]"));
  EXPECT_TRUE(contains(bystander.ReadText(20s).value_or(""), "\"again\""));
  EXPECT_TRUE(contains(bystander.ReadText(20s).value_or(""), "EOSE"));
  // Unblocking closes nothing and lets the address in again.
  EXPECT_EQ(result(port, "unblockip", {"127.0.0.2"}), "{\"result\":true}");
  bridge_test::WsClient back(port, kBlocked);
  EXPECT_TRUE(back.open());
  ASSERT_TRUE(bystander.SendText(R"(["REQ","third",)" + authorsFilter({a}, 0) + "]"));
  EXPECT_TRUE(contains(bystander.ReadText(20s).value_or(""), "\"third\""));
}

TEST(ModerationProgram, ABlockedHostRegistersNothingAndARemovedFeedIsGone) {
  FixtureHttpServer feeds;
  feeds.Serve("/a", oneItemFeed("Feed A"));
  feeds.Serve("/b", oneItemFeed("Feed B"));
  TempDir dir;
  TavrinProcess tavrin(dir.path(), tavrinEnv());
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  const std::string a = registerFeed(port, feeds.Url("/a"));
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(result(port, "blockhost", {"127.0.0.1", ""}), "{\"result\":true}");
  EXPECT_TRUE(contains(result(port, "listblockedhosts", {}), "\"host\":\"127.0.0.1\""));
  const auto refused = bridge_test::httpGet(port, "/create?url=" + feeds.Url("/b"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(contains(refused.body, "blocked")) << refused.body;
  EXPECT_EQ(result(port, "unblockhost", {"127.0.0.1"}), "{\"result\":true}");
  const std::string b = registerFeed(port, feeds.Url("/b"));
  ASSERT_EQ(b.size(), 64u);

  EXPECT_EQ(result(port, "removefeed", {a}), "{\"result\":true}");
  EXPECT_EQ(bridge_test::httpGet(port, "/api/feeds/" + a).status, 404);
  EXPECT_FALSE(contains(bridge_test::httpGet(port, "/").body, a));
  // Asked again in its npub form: the same signed call again would be a replay, refused.
  EXPECT_TRUE(contains(manage(port, "removefeed", {*nostr::npubEncode(a)}).body, "no such feed"));

  const std::string target = "/api/feeds/" + b;
  EXPECT_EQ(bridge_test::httpRequest(port, "DELETE", target).status, 401);
  EXPECT_EQ(bridge_test::httpRequest(
                port, "DELETE", target, "",
                authorisation(kAdminKey, "http://127.0.0.1/api/feeds/" + a, "DELETE", ""))
                .status,
            401);
  EXPECT_EQ(
      bridge_test::httpRequest(port, "DELETE", target, "",
                               authorisation(kAdminKey, "http://127.0.0.1" + target, "DELETE", ""))
          .status,
      204);
  EXPECT_EQ(bridge_test::httpGet(port, target).status, 404);
  EXPECT_TRUE(answered(port, authorsFilter({a, b}, 0)).empty());
  // A removed feed may be registered anew.
  EXPECT_EQ(registerFeed(port, feeds.Url("/b")), b);
}

TEST(ModerationProgram, WithoutAdminKeysThereIsNoManagementAndNothingChanges) {
  TempDir dir;
  TavrinProcess tavrin(dir.path(), tavrinEnv(false));
  const int port = tavrin.Port();
  ASSERT_NE(port, 0) << tavrin.allOutput();
  const auto call = manage(port, "supportedmethods", {});
  EXPECT_EQ(call.status, 200);
  EXPECT_TRUE(contains(call.body, "<html")) << call.body;
  EXPECT_EQ(bridge_test::httpRequest(port, "DELETE", "/api/feeds/" + std::string(64, 'a')).status,
            405);
}

TEST(ModerationProgram, ABadAdminKeyEndsStartUpNamingTheSetting) {
  TempDir dir;
  auto env = tavrinEnv();
  env["ADMIN_PUBKEYS"] = "npub1nope";
  TavrinProcess tavrin(dir.path(), env);
  EXPECT_EQ(tavrin.WaitForExit(), 1);
  EXPECT_TRUE(contains(tavrin.allOutput(), "ADMIN_PUBKEYS")) << tavrin.allOutput();
}

}  // namespace
