// The small faults an operator meets first, against the real program: start-up settings and
// arguments, DB_PATH's folders, jemalloc's arenas under an affinity mask, and the answers of the
// JSON API, /create and OPML. TAVRIN_COMPARE_BINARY runs them against another build.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bridge/app/command_line.h"
#include "bridge/core/version.h"
#include "nostr/nip19.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/hostile_program.h"
#include "tests/bridge/tavrin_process.h"
#include "tests/support/fixture_http_server.h"

namespace bridge {
namespace {

using bridge_test::binaryUnderTest;
using bridge_test::kSecret;
using bridge_test::TavrinProcess;
using bridge_test::TempDir;

std::map<std::string, std::string> serving(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {{"HOST", "127.0.0.1"},
                                            {"PORT", "0"},
                                            {"SECRET", kSecret},
                                            {"FETCH_ADDRESSES", "any"},
                                            {"REGISTRATIONS_PER_MINUTE", "0"}};
  for (auto& [name, value] : extra) env[name] = value;
  return env;
}

TEST(Papercuts, SettingsAndArgumentsEndWithAClearWord) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"port beyond 65535", {}, {{"PORT", "70000"}}, 1, "PORT: \"70000\" is not a port number"},
      {"port far beyond", {}, {{"PORT", "4294967297"}}, 1, "PORT: \"4294967297\""},
      {"port by name", {}, {{"PORT", "http"}}, 1, "PORT: \"http\" is not a port number"},
      {"signed port", {}, {{"PORT", "-1"}}, 1, "PORT: \"-1\""},
      {"host that is no host", {}, {{"HOST", "::1x"}}, 1, "HOST: \"::1x\" is neither"},
      {"--help", {"--help"}, {}, 0, "usage: tavrin [--help | --version]"},
      {"-h", {"-h"}, {}, 0, "REGISTRATIONS_PER_MINUTE"},
      // The one version, as NIP-11 and the build-info metric give it.
      {"--version", {"--version"}, {}, 0, std::string("tavrin ") + kVersion + "\n"},
      {"unknown argument", {"--verbose"}, {}, 1, "tavrin: unknown argument \"--verbose\""},
      {"a second argument", {"--help", "me"}, {}, 1, "unknown argument \"me\""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TavrinProcess tavrin(dir.path().string(), serving(c.env), binaryUnderTest(), c.args);
    const auto status = tavrin.WaitForExit();
    ASSERT_TRUE(status) << c.name << ": still running\n" << tavrin.allOutput();
    EXPECT_EQ(*status, c.status) << c.name << "\n" << tavrin.allOutput();
    EXPECT_NE(tavrin.allOutput().find(c.says), std::string::npos) << c.name << "\n"
                                                                  << tavrin.allOutput();
    // Nothing was served, so nothing was created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "db")) << c.name;
  }
}

TEST(Papercuts, AnAddressThatCannotBeListenedOnIsNamedByItsSettings) {
  TempDir first, second;
  TavrinProcess holder(first.path().string(), serving(), binaryUnderTest());
  const int port = holder.Port();
  ASSERT_GT(port, 0) << holder.allOutput();
  const std::string taken = std::to_string(port);
  TavrinProcess refused(second.path().string(), serving({{"PORT", taken}}), binaryUnderTest());
  EXPECT_EQ(refused.WaitForExit(), 1) << refused.allOutput();
  EXPECT_NE(refused.allOutput().find("cannot listen on HOST=127.0.0.1 PORT=" + taken +
                                     ": Address already in use"),
            std::string::npos)
      << refused.allOutput();
  // The one listening is not disturbed.
  EXPECT_EQ(bridge_test::httpGet(port, "/").status, 200);
}

TEST(Papercuts, DbPathFoldersAreMadeAsMkdirPMakesThem) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    const char* name;
    std::string dbPath;  // relative to the working directory unless absolute
    const char* firstMissing;
  };
  TempDir dir;
  const Case cases[] = {
      {"absolute", (dir.path() / "srv/tavrin/db").string(), "srv"},
      {"relative", "var/lib/tavrin/db", "var"},
      {"trailing slash", "deep/er/db/", "deep"},
  };
  for (const Case& c : cases) {
    TavrinProcess tavrin(dir.path().string(), serving({{"DB_PATH", c.dbPath}}), binaryUnderTest());
    ASSERT_GT(tavrin.Port(), 0) << c.name << "\n" << tavrin.allOutput();
    const std::filesystem::path db = dir.path() / c.dbPath;
    EXPECT_TRUE(std::filesystem::exists(db / "data.mdb")) << c.name;
    for (std::filesystem::path folder = db; folder != dir.path(); folder = folder.parent_path()) {
      if (folder.filename().empty()) continue;  // the trailing slash
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
      EXPECT_EQ(info.st_mode & 07777, 0755 & ~mask) << folder;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / c.firstMissing)) << c.name;
  }
  // A file in the way is still an error naming the folder.
  std::ofstream(dir.path() / "file") << "in the way";
  TavrinProcess blocked(dir.path().string(), serving({{"DB_PATH", "file/db"}}), binaryUnderTest());
  EXPECT_EQ(blocked.WaitForExit(), 1) << blocked.allOutput();
  EXPECT_NE(blocked.allOutput().find("mkdir file/db: Not a directory"), std::string::npos)
      << blocked.allOutput();
}

// The CPUs this test may run on, in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::string cpuList(const std::vector<int>& cpus) {
  std::string list;
  for (int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
  return list;
}

TEST(Papercuts, JemallocGivesOneArenaPerCpuOfTheAffinityMaskSilently) {
  const std::vector<int> cpus = allowedCpus();
  if (!std::filesystem::exists("/usr/bin/taskset")) GTEST_SKIP() << "no taskset";
  TempDir dir;
  // stats_print adds jemalloc's statistics at exit; the other options stay the program's.
  const std::map<std::string, std::string> env = {{"MALLOC_CONF", "stats_print:true"}};
  {
    TavrinProcess probe(dir.path().string(), env, binaryUnderTest(), {"--version"});
    probe.WaitForExit();
    if (probe.allOutput().find("opt.narenas") == std::string::npos) {
      GTEST_SKIP() << "this build of tavrin has no jemalloc";
    }
  }
  std::vector<std::vector<int>> masks = {{cpus.front()}, cpus};
  if (cpus.size() > 2) masks.push_back({cpus[0], cpus[1]});
  for (const std::vector<int>& mask : masks) {
    TavrinProcess tavrin(dir.path().string(), env, "/usr/bin/taskset",
                         {"-c", cpuList(mask), binaryUnderTest(), "--version"});
    ASSERT_EQ(tavrin.WaitForExit(), 0) << tavrin.allOutput();
    const std::string out = tavrin.allOutput();
    EXPECT_EQ(out.find("Per-CPU arena disabled"), std::string::npos) << cpuList(mask) << "\n"
                                                                     << out;
    EXPECT_NE(out.find("opt.narenas: " + std::to_string(mask.size()) + "\n"), std::string::npos)
        << cpuList(mask) << "\n"
        << out.substr(0, 2000);
  }
}

// The cells of a Markdown table row: its '|' outside code spans, less the outer two.
std::size_t cellsOf(const std::string& row) {
  std::size_t bars = 0;
  bool code = false;
  for (char c : row) {
    if (c == '`') code = !code;
    if (c == '|' && !code) ++bars;
  }
  return bars - 1;
}

TEST(Papercuts, ReadmeTablesAreWhole) {
  std::ifstream readme(TAVRIN_SOURCE_DIR "/README.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(readme, line);) lines.push_back(line);
  ASSERT_GT(lines.size(), 100u);
  int tables = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("|") || (i > 0 && lines[i - 1].starts_with("|"))) continue;
    // A row after a blank line starts no table of its own: it shows as a line of text.
    ASSERT_LT(i + 1, lines.size()) << "README.md:" << i + 1;
    EXPECT_TRUE(lines[i + 1].starts_with("|---")) << "README.md:" << i + 1 << ": " << lines[i];
    ++tables;
    for (std::size_t row = i + 1; row < lines.size() && lines[row].starts_with("|"); ++row) {
      EXPECT_EQ(cellsOf(lines[row]), cellsOf(lines[i])) << "README.md:" << row + 1;
    }
  }
  EXPECT_GE(tables, 3);
}

TEST(Papercuts, HelpNamesEverySettingOfTheReadme) {
  std::ifstream readme(TAVRIN_SOURCE_DIR "/README.md");
  const std::string_view help[] = {"--help"};
  const std::string usage = answerCommandLine(help).value().out;
  bool inSettings = false;
  int settings = 0;
  for (std::string line; std::getline(readme, line);) {
    if (line == "| variable | default | meaning |") inSettings = true;
    if (!inSettings) continue;
    if (!line.starts_with("|")) break;
    if (!line.starts_with("| `")) continue;
    const std::string name = line.substr(3, line.find('`', 3) - 3);
    EXPECT_NE(usage.find("  " + name + " "), std::string::npos) << name << " is not in --help";
    ++settings;
  }
  EXPECT_GE(settings, 19);
}

// The JSON value of member `name` in a flat object: the raw text of a string (without quotes)
// or "null".
std::string memberOf(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const std::size_t at = json.rfind(key);
  if (at == std::string::npos) return "(absent)";
  const std::size_t start = at + key.size();
  if (json.compare(start, 4, "null") == 0) return "null";
  return json.substr(start + 1, json.find('"', start + 1) - start - 1);
}

std::vector<std::string> pubkeysOf(const std::string& json) {
  std::vector<std::string> keys;
  for (std::size_t at = json.find("\"pubkey\":\""); at != std::string::npos;
       at = json.find("\"pubkey\":\"", at + 1)) {
    keys.push_back(json.substr(at + 10, 64));
  }
  return keys;
}

class PapercutsServing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"/a.xml", "/b.xml", "/c.xml", "/d.xml"}) {
      feeds.Serve(path, tavrin_test::oneItemFeed(std::string("Feed ") + path));
    }
    // The client sends the path's UTF-8 percent-encoded.
    feeds.Serve("/caf%c3%a9.xml", tavrin_test::oneItemFeed("Feed caf\xc3\xa9"));
    tavrin_test::FixtureResponse stalled = tavrin_test::oneItemFeed("never");
    stalled.delay = std::chrono::seconds(30);
    feeds.Serve("/stall.xml", stalled);
    tavrin = std::make_unique<TavrinProcess>(dir.path().string(), serving(), binaryUnderTest());
    port = tavrin->Port();
    ASSERT_GT(port, 0) << tavrin->allOutput();
  }

  bridge_test::HttpAnswer post(const std::string& target, const std::string& body) {
    return bridge_test::httpRequest(port, "POST", target, body);
  }
  std::string registered(const std::string& path) {
    auto answer = post("/api/feeds", "{\"url\":\"" + feeds.Url(path) + "\"}");
    EXPECT_EQ(answer.status, 201) << answer.body;
    return memberOf(answer.body, "pubkey");
  }

  tavrin_test::FixtureHttpServer feeds;
  TempDir dir;
  std::unique_ptr<TavrinProcess> tavrin;
  int port = 0;
};

TEST_F(PapercutsServing, PagesEndWithNullNextAndABadAfterIs400) {
  std::vector<std::string> keys = {registered("/a.xml"), registered("/b.xml"),
                                   registered("/c.xml")};
  std::sort(keys.begin(), keys.end());
  struct Case {
    std::string target;
    std::vector<std::string> feeds;
    std::string next;
  };
  const Case cases[] = {
      {"/api/feeds?limit=3", keys, "null"},  // exactly full, and the last
      {"/api/feeds?limit=2", {keys[0], keys[1]}, keys[1]},
      {"/api/feeds?after=" + keys[1] + "&limit=1", {keys[2]}, "null"},
      {"/api/feeds?after=" + keys[2], {}, "null"},
      {"/api/feeds?after=" + *nostr::npubEncode(keys[0]), {keys[1], keys[2]}, "null"},
      {"/api/feeds?limit=4", keys, "null"},
  };
  for (const Case& c : cases) {
    auto answer = bridge_test::httpGet(port, c.target);
    ASSERT_EQ(answer.status, 200) << c.target << ": " << answer.body;
    EXPECT_EQ(pubkeysOf(answer.body), c.feeds) << c.target << ": " << answer.body;
    EXPECT_EQ(memberOf(answer.body, "next"), c.next) << c.target << ": " << answer.body;
  }
  const std::vector<std::string> badAfters = {
      "zzz", "", "null", std::string(63, 'a'), keys[0] + "0", "npub1notakey"};
  for (const std::string& after : badAfters) {
    auto answer = bridge_test::httpGet(port, "/api/feeds?after=" + after);
    EXPECT_EQ(answer.status, 400) << after << ": " << answer.body;
    EXPECT_EQ(answer.body,
              "{\"error\":\"after must be a feed's public key (64 hex digits or npub)\"}")
        << after;
  }
}

TEST_F(PapercutsServing, CreateAndTheApiReadAUrlAlikeAndWaitAlike) {
  // A URL without a scheme: both register it as http://..., under one key.
  const std::string bare = feeds.Url("/d.xml").substr(std::string("http://").size());
  auto api = post("/api/feeds", "{\"url\":\"" + bare + "\"}");
  ASSERT_EQ(api.status, 201) << api.body;
  EXPECT_EQ(memberOf(api.body, "url"), feeds.Url("/d.xml"));
  auto page = bridge_test::httpGet(port, "/create?url=" + bare);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.body,
            "url   : " + feeds.Url("/d.xml") + "\npubkey: " + memberOf(api.body, "pubkey"));
  // A server that never answers is asked once by either, so each waits one time limit.
  auto stalledPage = bridge_test::httpGet(port, "/create?url=" + feeds.Url("/stall.xml"),
                                          std::chrono::seconds(30));
  EXPECT_EQ(stalledPage.status, 400) << stalledPage.body;
  EXPECT_EQ(feeds.RequestCount("/stall.xml"), 1);
  auto stalledApi = bridge_test::httpRequest(port, "POST", "/api/feeds",
                                             "{\"url\":\"" + feeds.Url("/stall.xml") + "\"}", "",
                                             std::chrono::seconds(30));
  EXPECT_EQ(stalledApi.status, 504) << stalledApi.body;
  EXPECT_EQ(feeds.RequestCount("/stall.xml"), 2);
  // Other URLs keep their answers.
  for (const auto& [url, status] : std::vector<std::pair<std::string, int>>{
           {"ftp://127.0.0.1/feed", 400}, {"javascript:alert(1)", 400}, {"", 400}}) {
    auto answer = post("/api/feeds", "{\"url\":\"" + url + "\"}");
    EXPECT_EQ(answer.status, status) << url << ": " << answer.body;
    EXPECT_EQ(answer.body, "{\"error\":\"url must be an http or https URL\"}") << url;
  }
}

TEST_F(PapercutsServing, OpmlIsReadInItsEncodingAndExportedWithTitlesAndSites) {
  const std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
      "<opml version=\"2.0\"><body><outline text=\"caf\xe9\" xmlUrl=\"" +
      feeds.Url("/caf\xe9.xml") + "\"/></body></opml>";
  auto imported = post("/api/opml", latin1);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(memberOf(imported.body, "xmlUrl"), feeds.Url("/caf\xc3\xa9.xml")) << imported.body;
  EXPECT_NE(imported.body.find("\"status\":201"), std::string::npos) << imported.body;
  registered("/a.xml");
  auto exported = bridge_test::httpGet(port, "/opml");
  ASSERT_EQ(exported.status, 200);
  const std::pair<std::string, std::string> outlines[] = {{"/a.xml", "Feed /a.xml"},
                                                          {"/caf\xc3\xa9.xml", "Feed caf\xc3\xa9"}};
  for (const auto& [path, title] : outlines) {
    EXPECT_NE(
        exported.body.find("<outline type=\"rss\" text=\"" + title + "\" title=\"" + title +
                           "\" xmlUrl=\"" + feeds.Url(path) + "\" htmlUrl=\"http://127.0.0.1/\"/>"),
        std::string::npos)
        << exported.body;
  }
}

// The titles and sites survive a restart, when no feed is cached, and a download that finds a
// new title keeps it.
TEST_F(PapercutsServing, OpmlTitlesAreKeptAcrossARestartAndFollowTheFeed) {
  const std::string key = registered("/a.xml");
  ASSERT_EQ(key.size(), 64u);
  const auto outline = [this](const std::string& title) {
    return "<outline type=\"rss\" text=\"" + title + "\" title=\"" + title + "\" xmlUrl=\"" +
           feeds.Url("/a.xml") + "\" htmlUrl=\"http://127.0.0.1/\"/>";
  };
  const auto restart = [this] {
    tavrin.reset();
    tavrin = std::make_unique<TavrinProcess>(dir.path().string(), serving(), binaryUnderTest());
    port = tavrin->Port();
  };
  restart();
  ASSERT_GT(port, 0) << tavrin->allOutput();
  auto exported = bridge_test::httpGet(port, "/opml");
  EXPECT_NE(exported.body.find(outline("Feed /a.xml")), std::string::npos) << exported.body;

  feeds.Serve("/a.xml", tavrin_test::oneItemFeed("Renamed"));
  bridge_test::WsClient ws(port);
  ASSERT_TRUE(ws.open());
  ASSERT_TRUE(ws.SendText(R"(["REQ","t",{"kinds":[0],"authors":[")" + key + "\"]}]"));
  ASSERT_TRUE(ws.ReadText());  // the profile, from a new download
  restart();
  ASSERT_GT(port, 0) << tavrin->allOutput();
  exported = bridge_test::httpGet(port, "/opml");
  EXPECT_NE(exported.body.find(outline("Renamed")), std::string::npos) << exported.body;
}

}  // namespace
}  // namespace bridge
