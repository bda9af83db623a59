// Runs the real program against a local feed server: start-up failures, registration, the
// page, and subscriptions over WebSocket.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "bridge/core/feed_keys.h"
#include "bridge/web/web_page.h"
#include "nostr/event.h"
#include "nostr/json_reader.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/fixture_file.h"
#include "tests/support/fixture_http_server.h"

namespace bridge {
namespace {

using bridge_test::TavrinProcess;

// Fixture names are relative to the "bridge/" fixture directory, so callers pass just the file
// name.
std::string fixture(const std::string& name) {
  return tavrin_test::readFixtureFile("bridge/" + name);
}

using bridge_test::TempDir;

constexpr char kSecret[] = "integration secret";

// Builds an RSS document whose items run oldest to newest: item 1 is dated 01 Feb 2021, item 3 is
// dated 03 Feb 2021. The day is written as "0" plus the number, so `items` must stay between 0 and
// 9; a tenth would give "010". The item body is escaped HTML, which a feed parser sees as the text
// "<p>Body 1</p>".
std::string rss(const std::string& title, int items) {
  std::string body = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title +
                     "</title><link>https://blog.example/</link><description>About " + title +
                     "</description><pubDate>Mon, 02 Jan 2006 15:04:05 GMT</pubDate>";
  for (int i = 1; i <= items; ++i) {
    body += "<item><title>Post " + std::to_string(i) + "</title><link>https://blog.example/" +
            std::to_string(i) + "</link><description>&lt;p&gt;Body " + std::to_string(i) +
            "&lt;/p&gt;</description><pubDate>Tue, 0" + std::to_string(i) +
            " Feb 2021 10:00:00 GMT</pubDate></item>";
  }
  return body + "</channel></rss>";
}

std::string percentEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Derives the key here from the same secret and URL that the program gets, so tests can predict
// the pubkey instead of reading it from an answer. The result is dereferenced unchecked, so the
// derivation has to succeed.
std::string pubkeyFor(const std::string& url) {
  return *nostr::publicKeyOf(privateKeyFromFeed(kSecret, url));
}

// The message of a process-log line: what follows "YYYY/MM/DD HH:MM:SS ".
std::string messageOf(const std::string& line) {
  // The stamp with its trailing space is 10 + 1 + 8 + 1 = 20 characters, which is where the 20
  // below comes from. It is static so that the expression is compiled once.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  // A failed stamp check does not stop the function, so a line shorter than 20 characters is
  // returned whole; substr(20) would throw on it.
  return line.size() >= 20 ? line.substr(20) : line;
}

// Each case starts the program in a new directory with one thing wrong and checks the exit status
// and the last log line. Start and end of the message are compared separately, which leaves the
// wording in between free.
TEST(TavrinStartup, FailsWithStatusOneAndOneLastLine) {
  struct Case {
    const char* name;
    bool secret;
    bool dbIsAFile;
    const char* messagePrefix;
    const char* messageSuffix;
    std::map<std::string, std::string> settings;
  };
  // An empty suffix matches any message, so those cases pin the beginning alone.
  const Case cases[] = {
      {"missing secret", false, false,
       "server terminated: relay init: failed to process env config: ",
       "required key SECRET missing value"},
      {"db is a file", true, true, "failed to open db: ", ""},
      {"bad public url",
       true,
       false,
       "server terminated: PUBLIC_URL must be",
       "not \"ftp://relay.example\"",
       {{"PUBLIC_URL", "ftp://relay.example"}}},
      {"empty db path", true, false, "server terminated: DB_PATH", "", {{"DB_PATH", ""}}},
      {"bad feed cache size",
       true,
       false,
       "server terminated: FEED_CACHE_ENTRIES must be",
       "not \"lots\"",
       {{"FEED_CACHE_ENTRIES", "lots"}}},
      {"unknown fetch addresses", true, false, "server terminated: FETCH_ADDRESSES must be", "",
       {{"FETCH_ADDRESSES", "local"}}},
      {"bad max connections", true, false, "server terminated: MAX_CONNECTIONS must be", "",
       {{"MAX_CONNECTIONS", "lots"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // With DB_PATH unset the registry goes to "db" in the working directory, so a plain file of
    // that name blocks it.
    if (c.dbIsAFile) std::ofstream(dir.path() / "db") << "in the way";
    std::map<std::string, std::string> env = {{"HOST", "127.0.0.1"}, {"PORT", "0"}};
    // insert() keeps entries that already exist, so a case could not replace HOST or PORT through
    // `settings`.
    env.insert(c.settings.begin(), c.settings.end());
    // The variable is left out altogether for the missing-secret case. Setting it to an empty
    // string would not do, since the program starts with an empty secret.
    if (c.secret) env["SECRET"] = kSecret;
    TavrinProcess tavrin(dir.path().string(), env);
    // A program still running after the wait gives nullopt, and one killed by a signal gives 128
    // plus the signal number, so neither passes as 1. WaitForExit also reads the remaining output
    // after the exit, which lines().back() below depends on.
    ASSERT_EQ(tavrin.WaitForExit(), 1) << c.name << "\n" << tavrin.allOutput();
    ASSERT_FALSE(tavrin.lines().empty()) << c.name;
    const std::string last = messageOf(tavrin.lines().back());
    EXPECT_EQ(last.rfind(c.messagePrefix, 0), 0u) << c.name << ": " << last;
    EXPECT_TRUE(last.ends_with(c.messageSuffix)) << c.name << ": " << last;
    // Looks through the whole output, including an unfinished last line, because a failing start
    // must not print the secret either.
    EXPECT_EQ(tavrin.allOutput().find(kSecret), std::string::npos);
  }
}

// A SECRET that is present but empty is accepted, unlike a missing one. Port() returns once the
// listening line is logged, and the database directory is expected to exist by then.
TEST(TavrinStartup, EmptySecretServesAndDbIsCreated) {
  TempDir dir;
  TavrinProcess tavrin(dir.path().string(), {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", ""}});
  ASSERT_GT(tavrin.Port(), 0) << tavrin.allOutput();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "db"));
}

TEST(TavrinStartup, OneLineShowsTheAddressesAndTheSettingsButNeverTheSecret) {
  TempDir dir;
  const std::string registry = (dir.path() / "elsewhere").string();
  TavrinProcess tavrin(dir.path().string(), {{"HOST", "127.0.0.1"},
                                             {"PORT", "0"},
                                             {"SECRET", kSecret},
                                             {"DB_PATH", registry},
                                             {"PUBLIC_URL", "https://Relay.Example/"}});
  ASSERT_GT(tavrin.Port(), 0) << tavrin.allOutput();
  auto line = tavrin.WaitForLine("page ");
  ASSERT_TRUE(line);
  EXPECT_TRUE(messageOf(*line).starts_with(
      "page https://relay.example/, relay wss://relay.example/; settings HOST=127.0.0.1 PORT=0 "
      "DB_PATH=" +
      registry + " PUBLIC_URL=https://relay.example FETCH_ADDRESSES="))
      << *line;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(registry) / "data.mdb"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "db"));
  EXPECT_EQ(tavrin.allOutput().find(kSecret), std::string::npos);

  TempDir plain;
  TavrinProcess local(plain.path().string(),
                      {{"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", kSecret}});
  const int port = local.Port();
  ASSERT_GT(port, 0) << local.allOutput();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // The settings that decide who reaches the relay and what it fetches, though none is set.
  const std::string defaults = messageOf(local.WaitForLine("page ").value_or(""));
  EXPECT_TRUE(std::regex_match(
      defaults, std::regex("page http://" + addr + "/, relay ws://" + addr +
                           "/; settings HOST=127.0.0.1 PORT=0 DB_PATH=db PUBLIC_URL=\\(unset\\) "
                           "FETCH_ADDRESSES=(any|public) MAX_CONNECTIONS=[1-9][0-9]* "
                           "MAX_CONNECTIONS_PER_ADDRESS=256 REGISTRATIONS_PER_MINUTE=60 "
                           "TRUSTED_PROXIES=\\(none\\) ADMIN_PUBKEYS=\\(none\\)")))
      << defaults;
}

class TavrinServing : public testing::Test {
 protected:
  void SetUp() override {
    feedUrl = feedServer.Url("/feed.xml");
    secondUrl = feedServer.Url("/second.xml");
    feedServer.Serve("/feed.xml",
                     {200, "OK", {{"Content-Type", "application/rss+xml"}}, rss("First", 3)});
    feedServer.Serve("/second.xml",
                     {200, "OK", {{"Content-Type", "application/rss+xml"}}, rss("Second", 1)});
    feedServer.Serve("/page.html",
                     {200,
                      "OK",
                      {{"Content-Type", "text/html; charset=utf-8"}},
                      "<html><head><link rel=\"alternate\" type=\"application/rss+xml\" href=\"" +
                          feedUrl + "\"></head><body>blog</body></html>"});
    feedServer.Serve("/plain.txt", {200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
    feedServer.Serve("/notfeed.xml", {200,
                                      "OK",
                                      {{"Content-Type", "application/rss+xml"}},
                                      "<html><body>not a feed</body></html>"});
    tavrin = std::make_unique<TavrinProcess>(
        dir.path().string(), std::map<std::string, std::string>{{"HOST", "127.0.0.1"},
                                                                {"PORT", "0"},
                                                                {"SECRET", kSecret},
                                                                bridge_test::kFetchLoopback});
    port = tavrin->Port();
    ASSERT_GT(port, 0) << tavrin->allOutput();
  }

  // The feed URL is encoded because its own ":" and "/" have to travel inside the `url` parameter.
  bridge_test::HttpAnswer create(const std::string& url) {
    return bridge_test::httpGet(port, "/create?url=" + percentEncode(url));
  }

  // Every message of one REQ up to its EOSE.
  std::vector<std::string> request(const std::string& filter) {
    // Each call opens its own connection, so the fixed subscription id "sub" can be used again.
    // Reading stops at EOSE; going on would wait out the full time limit. If EOSE never comes, the
    // messages so far are returned and the callers' comparisons fail.
    bridge_test::WsClient ws(port);
    EXPECT_TRUE(ws.open());
    EXPECT_TRUE(ws.SendText("[\"REQ\",\"sub\"," + filter + "]"));
    std::vector<std::string> messages;
    while (auto message = ws.ReadText()) {
      messages.push_back(*message);
      if (message->starts_with("[\"EOSE\"")) break;
    }
    return messages;
  }

  tavrin_test::FixtureHttpServer feedServer;
  TempDir dir;
  // Declared after feedServer and dir, so it is destroyed before them and the program is dead
  // before its working directory and feed server go. It is a pointer so that a test can restart
  // the program.
  std::unique_ptr<TavrinProcess> tavrin;
  int port = 0;
  std::string feedUrl;
  std::string secondUrl;
};

TEST_F(TavrinServing, RegistrationAnswersEveryCase) {
  // The answer names the feed's own URL, so registering the page that links to it must give
  // exactly the same text and key.
  const std::string registered = "url   : " + feedUrl + "\npubkey: " + pubkeyFor(feedUrl);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/create?url=" + percentEncode(feedUrl), 200, registered},
      {"/create?url=" + percentEncode(feedServer.Url("/page.html")), 200, registered},
      {"/create", 400, "couldn't find a feed url"},
      {"/create?url=" + percentEncode(feedServer.Url("/missing")), 400, "couldn't find a feed url"},
      {"/create?url=" + percentEncode(feedServer.Url("/plain.txt")), 400,
       "couldn't find a feed url"},
      {"/create?url=" + percentEncode(feedServer.Url("/notfeed.xml")), 400,
       "bad feed: Failed to detect feed type"},
  };
  for (const Case& c : cases) {
    bridge_test::HttpAnswer answer = bridge_test::httpGet(port, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    // operator[] gives an empty string for an absent header, so a missing content type fails here
    // too.
    EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8") << c.target;
  }
  // WaitForLine searches from the oldest line, so this is the first save, made by one of the two
  // cases that share feedUrl.
  auto saved = tavrin->WaitForLine("saved feed at url");
  ASSERT_TRUE(saved);
  EXPECT_EQ(messageOf(*saved),
            "saved feed at url \"" + feedUrl + "\" as pubkey " + pubkeyFor(feedUrl));
  EXPECT_EQ(tavrin->allOutput().find(kSecret), std::string::npos);
}

TEST_F(TavrinServing, PageListsFeedsInKeyOrder) {
  // Must come before any registration, since the expected body is the stored page without rows.
  bridge_test::HttpAnswer empty = bridge_test::httpGet(port, "/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-type"], "text/html");
  EXPECT_EQ(empty.body, fixture("page_empty.html"));

  ASSERT_EQ(create(secondUrl).status, 200);
  ASSERT_EQ(create(feedUrl).status, 200);
  // Key and URL, in key order.
  std::vector<std::pair<std::string, std::string>> rows = {{pubkeyFor(feedUrl), feedUrl},
                                                           {pubkeyFor(secondUrl), secondUrl}};
  // Which of the two derived keys is smaller is not known here, so the expected rows are sorted
  // rather than written in a fixed order.
  std::sort(rows.begin(), rows.end());
  bridge_test::HttpAnswer page = bridge_test::httpGet(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["transfer-encoding"], "chunked");
  // The expected page is put together with the program's own WebPage, so this comparison covers
  // the rows, their order and the removal of the chunk framing. It does not check the markup
  // independently.
  WebPage parts;
  std::string whole = parts.start();
  for (const auto& [pubkey, url] : rows) WebPage::AppendRow(whole, pubkey, url);
  EXPECT_EQ(page.body, whole + parts.end());
  EXPECT_LT(page.body.find(rows[0].first), page.body.find(rows[1].first));
}

TEST_F(TavrinServing, SubscriptionGetsSignedProfileAndNotesBeforeEose) {
  ASSERT_EQ(create(feedUrl).status, 200);
  const std::string pubkey = pubkeyFor(feedUrl);
  const std::string filter = "{\"authors\":[\"" + pubkey + "\"]}";
  std::vector<std::string> first = request(filter);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first.back(), "[\"EOSE\",\"sub\"]\n");
  std::vector<int64_t> kinds;
  for (size_t i = 0; i + 1 < first.size(); ++i) {
    auto elements = nostr::parseArrayElements(first[i]);
    ASSERT_TRUE(elements && elements->size() == 3) << first[i];
    EXPECT_EQ((*elements)[0], "\"EVENT\"");
    auto event = nostr::decodeEvent((*elements)[2]);
    ASSERT_TRUE(event) << first[i];
    EXPECT_EQ(event->pubkey, pubkey);
    EXPECT_EQ(event->id, nostr::eventId(*event, nostr::EventStrings::kClassic));
    auto valid = nostr::verifySignature(*event, nostr::EventStrings::kClassic);
    EXPECT_TRUE(valid && *valid) << first[i];
    kinds.push_back(event->kind);
  }
  EXPECT_EQ(kinds, (std::vector<int64_t>{0, 1, 1, 1}));
  // Built and signed anew, yet byte for byte the same.
  EXPECT_EQ(request(filter), first);
  // The framework applies the limit; kinds narrow the answer.
  std::vector<std::string> limited = request("{\"authors\":[\"" + pubkey + "\"],\"limit\":1}");
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[0], first[0]);
  std::vector<std::string> notes = request("{\"authors\":[\"" + pubkey + "\"],\"kinds\":[1]}");
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0], first[1]);
  EXPECT_EQ(request("{\"authors\":[\"" + std::string(64, '0') + "\"]}"),
            std::vector<std::string>{"[\"EOSE\",\"sub\"]\n"});
  // The feed was downloaded once for all of these (discovery fetched it once more).
  EXPECT_EQ(feedServer.RequestCount("/feed.xml"), 2);
}

TEST_F(TavrinServing, SameSecretGivesTheSameEventsAfterARestart) {
  ASSERT_EQ(create(feedUrl).status, 200);
  const std::string filter = "{\"authors\":[\"" + pubkeyFor(feedUrl) + "\"]}";
  const std::vector<std::string> before = request(filter);
  ASSERT_EQ(before.size(), 5u);

  tavrin.reset();  // killed, as an operator's restart would
  tavrin = std::make_unique<TavrinProcess>(
      dir.path().string(),
      std::map<std::string, std::string>{
          {"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", kSecret}, bridge_test::kFetchLoopback});
  port = tavrin->Port();
  ASSERT_GT(port, 0) << tavrin->allOutput();
  EXPECT_EQ(request(filter), before);
}

}  // namespace
}  // namespace bridge
