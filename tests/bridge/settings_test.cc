#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <vector>

#include "bridge/app/program_settings.h"
#include "bridge/postgres/registry_secret.h"

namespace bridge {
namespace {

EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The start-up line's settings with the listen defaults and a bound of 100 connections.
std::string described(const Settings& settings) {
  return describeSettings(settings, quobin::Settings{}, 100);
}

// What the line always shows, with every setting at its default.
constexpr char kSecurityDefaults[] =
    "FETCH_ADDRESSES=public MAX_CONNECTIONS=100 MAX_CONNECTIONS_PER_ADDRESS=256 "
    "REGISTRATIONS_PER_MINUTE=60 TRUSTED_PROXIES=(none) ADMIN_PUBKEYS=(none)";
const std::string kDefaultLine =
    "HOST=0.0.0.0 PORT=7447 DB_PATH=db PUBLIC_URL=(unset) " + std::string(kSecurityDefaults);

// A table of environments, each accepted (error nullptr) or refused with a message that starts
// with its error.
struct SettingsCase {
  std::map<std::string, std::string> env;
  const char* error;  // nullptr: accepted
};

template <std::size_t N>
void expectSettingsCases(const SettingsCase (&cases)[N]) {
  for (const SettingsCase& c : cases) {
    auto settings = readSettings(table(c.env));
    if (c.error == nullptr) {
      EXPECT_TRUE(settings) << settings.error().message();
      continue;
    }
    ASSERT_FALSE(settings) << c.error;
    EXPECT_TRUE(settings.error().message().starts_with(c.error)) << settings.error().message();
  }
}

TEST(Settings, DefaultsKeepTheRegistryInDbAndNoPublicAddress) {
  auto settings = readSettings(table({}));
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->dbPath, "db");
  EXPECT_FALSE(settings->publicUrl);
  EXPECT_EQ(described(*settings), kDefaultLine);
  EXPECT_EQ(settings->fetchAddresses, feeds::FetchAddresses::kPublic);
  EXPECT_FALSE(settings->maxConnections);
}

TEST(Settings, PublicUrlGivesTheRelayHint) {
  struct Case {
    const char* given;
    const char* http;  // nullptr: refused
    const char* ws;
  };
  const Case cases[] = {
      {"https://relay.example.com", "https://relay.example.com", "wss://relay.example.com"},
      {"HTTPS://Relay.Example.COM/", "https://relay.example.com", "wss://relay.example.com"},
      {"http://10.0.0.2:8080/feeds/", "http://10.0.0.2:8080/feeds", "ws://10.0.0.2:8080/feeds"},
      {"http://[::1]:7447", "http://[::1]:7447", "ws://[::1]:7447"},
      {"wss://relay.example.com", nullptr, nullptr},
      {"relay.example.com", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"https://relay.example.com/?x=1", nullptr, nullptr},
      {"https://relay.example.com/#top", nullptr, nullptr},
      {"https://user:pass@relay.example.com", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto settings = readSettings(table({{"PUBLIC_URL", c.given}}));
    if (c.http == nullptr) {
      ASSERT_FALSE(settings) << c.given;
      EXPECT_TRUE(settings.error().message().starts_with("PUBLIC_URL must be")) << c.given;
      continue;
    }
    ASSERT_TRUE(settings) << c.given << ": " << settings.error().message();
    EXPECT_EQ(settings->publicUrl->http, c.http) << c.given;
    EXPECT_EQ(settings->publicUrl->ws, c.ws) << c.given;
  }
}

TEST(Settings, DbPathMustNameADirectory) {
  EXPECT_EQ(readSettings(table({{"DB_PATH", "/var/lib/tavrin"}}))->dbPath, "/var/lib/tavrin");
  auto empty = readSettings(table({{"DB_PATH", ""}}));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("DB_PATH"));
}

TEST(Settings, RegistryUrlMustBePostgresAndIsLoggedWithoutItsPassword) {
  struct Case {
    const char* given;
    const char* logged;  // nullptr: refused
  };
  const Case cases[] = {
      {"postgresql://tavrin:s3cret@127.0.0.1:5432/feeds",
       "postgresql://tavrin@127.0.0.1:5432/feeds"},
      {"postgres://db.internal/tavrin?sslmode=require&password=s3cret",
       "postgresql://db.internal/tavrin"},
      {"postgresql:///tavrin?host=/run/postgresql", "postgresql:///run/postgresql/tavrin"},
      {"mysql://tavrin:s3cret@host/db", nullptr},
      {"host=localhost password=s3cret", nullptr},
      {"postgresql://tavrin:s3cret@host/db?nonsense=1", nullptr},
      {"postgresql://tavrin:s3%zzcret@host/db", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto settings = readSettings(table({{"REGISTRY_URL", c.given}}));
    if (c.logged == nullptr) {
      ASSERT_FALSE(settings) << c.given;
      EXPECT_TRUE(settings.error().message().starts_with("REGISTRY_URL")) << c.given;
      EXPECT_EQ(settings.error().message().find("s3"), std::string::npos) << c.given;
      continue;
    }
    ASSERT_TRUE(settings) << c.given << ": " << settings.error().message();
    EXPECT_EQ(settings->registryUrl, c.given);
    const std::string line = described(*settings);
    EXPECT_NE(line.find(std::string("REGISTRY_URL=") + c.logged), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

// Each run of kSecretRun characters of `password` found in `message`, for the failure text.
std::string secretRunsIn(const std::string& message, const std::string& password) {
  std::string found;
  for (std::size_t at = 0; at + kSecretRun <= password.size(); ++at) {
    const std::string run = password.substr(at, kSecretRun);
    if (message.find(run) != std::string::npos) found += " \"" + run + "\"";
  }
  return found;
}

// Whatever libpq reads from `url` (each part it could quote in an error), one per line.
std::string partsLibpqReads(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  std::string parts;
  if (error != nullptr) {
    parts += std::string(error) + "\n";
    PQfreemem(error);
  }
  if (options == nullptr) return parts;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr && std::string_view(option->keyword) != "password") {
      parts += std::string(option->keyword) + "=\"" + option->val + "\"\n";
    }
  }
  PQconninfoFree(options);
  return parts;
}

TEST(Settings, NoPartOfTheRegistryPasswordShowsHoweverMalformedTheUrl) {
  struct Case {
    std::string url;
    std::string password;  // as its writer meant it
  };
  const Case cases[] = {
      {"postgresql://tavrin:hunter@2secret@127.0.0.1:5432/tavrin", "hunter@2secret"},
      {"postgresql://tavrin:hunter/2secret@127.0.0.1:5432/tavrin", "hunter/2secret"},
      {"postgresql://tavrin:hu/nter@2sec/ret@127.0.0.1/tavrin", "hu/nter@2sec/ret"},
      {"postgresql://tavrin:hunter?2secret@127.0.0.1/tavrin", "hunter?2secret"},
      {"postgresql://tavrin:hunter#2secret@127.0.0.1/tavrin", "hunter#2secret"},
      {"postgresql://tavrin:hun:ter2secret@127.0.0.1/tavrin", "hun:ter2secret"},
      {"postgresql://tavrin:hunter2secret@/tavrin", "hunter2secret"},
      {"postgresql://tavrin:hunter2secret@:5432/tavrin", "hunter2secret"},
      {"postgresql://tavrin:hunter2secret@127.0.0.1:notaport/tavrin", "hunter2secret"},
      {"postgresql://tavrin:hunter2secret@127.0.0.1:99999/tavrin", "hunter2secret"},
      {"postgresql://tavrin:hunter2secret/tavrin", "hunter2secret"},
      {"postgresql://tavrin:hunter2secret", "hunter2secret"},
      {"postgresql://tavrin:hunter%402secret@127.0.0.1/tavrin", "hunter@2secret"},
      {"postgresql://tavrin:hunter%zz2secret@127.0.0.1/tavrin", "hunter%zz2secret"},
      {"postgresql://tavrin:hunter 2secret@127.0.0.1/tavrin", "hunter 2secret"},
      {"postgresql://tavrin:[hunter2secret]@127.0.0.1/tavrin", "[hunter2secret]"},
      {"postgresql://127.0.0.1/tavrin?password=hunter2secret&host=a@b", "hunter2secret"},
      {"postgresql://tavrin:hunter2secret@127.0.0.1/tav@rin/x", "hunter2secret"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> messages;
    auto settings = readSettings(table({{"REGISTRY_URL", c.url}}));
    messages.push_back(settings ? described(*settings) : settings.error().message());
    // What a connection error could quote, as the program cleans it.
    messages.push_back(withoutRegistrySecret(partsLibpqReads(c.url) + c.url, c.url));
    for (const std::string& message : messages) {
      EXPECT_EQ(secretRunsIn(message, c.password), "") << c.url << "\n" << message;
    }
  }
  // A well-formed URL's start-up line is as before.
  auto plain = readSettings(table({{"REGISTRY_URL", "postgresql://db.internal:5432/tavrin"}}));
  ASSERT_TRUE(plain);
  EXPECT_NE(described(*plain).find("REGISTRY_URL=postgresql://db.internal:5432/tavrin"),
            std::string::npos);
}

TEST(Settings, FeedCacheEntriesIsAWholeNumberInRange) {
  EXPECT_EQ(readSettings(table({}))->feedCacheEntries, 512u);
  struct Case {
    const char* given;
    std::size_t entries;  // 0: refused
  };
  const Case cases[] = {
      {"5000", 5000},
      {"1", 1},
      {"10000000", 10'000'000},
      {"0", 0},
      {"10000001", 0},
      {"-5", 0},
      {"+5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"5k", 0},
      {"", 0},
      {"0x10", 0},
      {"99999999999999999999999", 0},
  };
  for (const Case& c : cases) {
    auto settings = readSettings(table({{"FEED_CACHE_ENTRIES", c.given}}));
    if (c.entries == 0) {
      ASSERT_FALSE(settings) << c.given;
      EXPECT_EQ(
          settings.error().message(),
          std::string("FEED_CACHE_ENTRIES must be a whole number from 1 to 10000000, not \"") +
              c.given + "\"");
      continue;
    }
    ASSERT_TRUE(settings) << c.given << ": " << settings.error().message();
    EXPECT_EQ(settings->feedCacheEntries, c.entries) << c.given;
    EXPECT_EQ(described(*settings), c.entries == 512
                                        ? kDefaultLine
                                        : "HOST=0.0.0.0 PORT=7447 DB_PATH=db PUBLIC_URL=(unset) "
                                          "FEED_CACHE_ENTRIES=" +
                                              std::to_string(c.entries) + " " + kSecurityDefaults);
  }
}

TEST(Settings, FetchAddressesAndMaxConnectionsAreCheckedNamingTheVariable) {
  const SettingsCase cases[] = {
      {{{"FETCH_ADDRESSES", "public"}, {"MAX_CONNECTIONS", "100"}}, nullptr},
      {{{"FETCH_ADDRESSES", "any"}}, nullptr},
      {{{"FETCH_ADDRESSES", "internal"}}, "FETCH_ADDRESSES must be \"any\" or \"public\""},
      {{{"FETCH_ADDRESSES", ""}}, "FETCH_ADDRESSES must be"},
      {{{"MAX_CONNECTIONS", "0"}}, "MAX_CONNECTIONS must be a positive whole number"},
      {{{"MAX_CONNECTIONS", "-5"}}, "MAX_CONNECTIONS must be"},
      {{{"MAX_CONNECTIONS", "12x"}}, "MAX_CONNECTIONS must be"},
      {{{"MAX_CONNECTIONS", ""}}, "MAX_CONNECTIONS must be"},
      {{{"MAX_CONNECTIONS", "99999999999999999999999"}}, "MAX_CONNECTIONS must be"},
  };
  expectSettingsCases(cases);
  auto chosen = readSettings(table({{"FETCH_ADDRESSES", "public"}, {"MAX_CONNECTIONS", "7"}}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->fetchAddresses, feeds::FetchAddresses::kPublic);
  EXPECT_EQ(chosen->maxConnections, 7u);
  const std::string line = describeSettings(*chosen, {"::1", "80"}, *chosen->maxConnections);
  EXPECT_TRUE(line.starts_with("HOST=::1 PORT=80 ")) << line;
  EXPECT_NE(line.find(" FETCH_ADDRESSES=public MAX_CONNECTIONS=7 "), std::string::npos) << line;
}

TEST(Settings, PerAddressBoundsAndTrustedProxiesAreCheckedNamingTheVariable) {
  auto defaults = readSettings(table({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->maxConnectionsPerAddress, 256u);
  EXPECT_EQ(defaults->registrationsPerMinute, 60u);
  EXPECT_TRUE(defaults->trustedProxies.empty());

  const SettingsCase cases[] = {
      {{{"MAX_CONNECTIONS_PER_ADDRESS", "0"}, {"REGISTRATIONS_PER_MINUTE", "0"}}, nullptr},
      {{{"MAX_CONNECTIONS_PER_ADDRESS", "10000000"}}, nullptr},
      {{{"TRUSTED_PROXIES", "127.0.0.1, ::1 10.0.0.0/8,fd00::/8"}}, nullptr},
      {{{"TRUSTED_PROXIES", ""}}, nullptr},
      {{{"MAX_CONNECTIONS_PER_ADDRESS", "-1"}},
       "MAX_CONNECTIONS_PER_ADDRESS must be a whole number from 0 (no bound) to 10000000"},
      {{{"MAX_CONNECTIONS_PER_ADDRESS", ""}}, "MAX_CONNECTIONS_PER_ADDRESS must be"},
      {{{"MAX_CONNECTIONS_PER_ADDRESS", "10000001"}}, "MAX_CONNECTIONS_PER_ADDRESS must be"},
      {{{"REGISTRATIONS_PER_MINUTE", "60/m"}}, "REGISTRATIONS_PER_MINUTE must be"},
      {{{"REGISTRATIONS_PER_MINUTE", " 5"}}, "REGISTRATIONS_PER_MINUTE must be"},
      {{{"TRUSTED_PROXIES", "127.0.0.1,nginx"}},
       "TRUSTED_PROXIES: \"nginx\" is no IP address or CIDR range"},
      {{{"TRUSTED_PROXIES", "10.0.0.0/33"}}, "TRUSTED_PROXIES: \"10.0.0.0/33\""},
  };
  expectSettingsCases(cases);
  auto chosen = readSettings(table({{"MAX_CONNECTIONS_PER_ADDRESS", "0"},
                                    {"REGISTRATIONS_PER_MINUTE", "5"},
                                    {"TRUSTED_PROXIES", "127.0.0.1 ::1"}}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->maxConnectionsPerAddress, 0u);
  EXPECT_EQ(chosen->registrationsPerMinute, 5u);
  EXPECT_TRUE(chosen->trustedProxies.Contains("::1"));
  EXPECT_TRUE(described(*chosen).ends_with(
      " MAX_CONNECTIONS_PER_ADDRESS=0 REGISTRATIONS_PER_MINUTE=5 TRUSTED_PROXIES=127.0.0.1,::1"
      " ADMIN_PUBKEYS=(none)"))
      << described(*chosen);
}

TEST(Settings, NoteLengthIsCharactersInRangeAndShownWhenSet) {
  EXPECT_EQ(readSettings(table({}))->noteLength, 250u);
  expectSettingsCases({
      {{{"NOTE_LENGTH", "1"}}, nullptr},
      {{{"NOTE_LENGTH", "100000"}}, nullptr},
      {{{"NOTE_LENGTH", "0"}}, "NOTE_LENGTH must be a whole number of characters from 1 to 100000"},
      {{{"NOTE_LENGTH", "100001"}}, "NOTE_LENGTH must be"},
      {{{"NOTE_LENGTH", "+5"}}, "NOTE_LENGTH must be"},
      {{{"NOTE_LENGTH", " 5"}}, "NOTE_LENGTH must be"},
      {{{"NOTE_LENGTH", ""}}, "NOTE_LENGTH must be"},
  });
  EXPECT_EQ(described(*readSettings(table({{"NOTE_LENGTH", "250"}}))), kDefaultLine);
  EXPECT_EQ(described(*readSettings(table({{"NOTE_LENGTH", "1000"}}))),
            kDefaultLine + " NOTE_LENGTH=1000");
}

TEST(Settings, DefaultMaxConnectionsLeavesDescriptorsForEverythingElse) {
  EXPECT_EQ(defaultMaxConnections(1024), 576u);
  for (std::size_t limit : {std::size_t{1}, std::size_t{64}, std::size_t{65536}}) {
    EXPECT_GE(defaultMaxConnections(limit), 1u) << limit;
    EXPECT_LE(defaultMaxConnections(limit), std::max<std::size_t>(1, limit * 3 / 4)) << limit;
  }
}

TEST(Settings, UpdatesIsOnceUnlessLiveWithPollingLimits) {
  struct Case {
    std::map<std::string, std::string> env;
    bool live;
    int64_t pollMin, pollMax;
    size_t concurrency;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{}, false, 0, 0, 0, nullptr},
      {{{"UPDATES", "once"}}, false, 0, 0, 0, nullptr},
      {{{"UPDATES", "live"}}, true, 300, 86400, 32, nullptr},
      {{{"UPDATES", "live"}, {"POLL_MIN", "1"}, {"POLL_MAX", "1"}, {"POLL_CONCURRENCY", "3"}},
       true,
       1,
       1,
       3,
       nullptr},
      {{{"UPDATES", "Live"}}, false, 0, 0, 0, "UPDATES must be once or live"},
      {{{"UPDATES", ""}}, false, 0, 0, 0, "UPDATES must be once or live"},
      {{{"UPDATES", "live"}, {"POLL_MIN", "0"}}, false, 0, 0, 0, "POLL_MIN must be"},
      {{{"UPDATES", "live"}, {"POLL_MIN", "5s"}}, false, 0, 0, 0, "POLL_MIN must be"},
      {{{"UPDATES", "live"}, {"POLL_MAX", "-1"}}, false, 0, 0, 0, "POLL_MAX must be"},
      {{{"UPDATES", "live"}, {"POLL_MIN", "600"}, {"POLL_MAX", "60"}},
       false,
       0,
       0,
       0,
       "POLL_MAX must not be less than POLL_MIN"},
      {{{"UPDATES", "live"}, {"POLL_CONCURRENCY", "0"}}, false, 0, 0, 0, "POLL_CONCURRENCY"},
      {{{"POLL_MIN", "x"}}, false, 0, 0, 0, "POLL_MIN must be"},
  };
  for (const Case& c : cases) {
    auto settings = readSettings(table(c.env));
    const std::string name = c.env.empty() ? "(none)" : c.env.begin()->second;
    if (c.error != nullptr) {
      ASSERT_FALSE(settings) << name;
      EXPECT_TRUE(settings.error().message().starts_with(c.error)) << settings.error().message();
      continue;
    }
    ASSERT_TRUE(settings) << name << ": " << settings.error().message();
    ASSERT_EQ(settings->liveUpdates.has_value(), c.live) << name;
    if (!c.live) {
      EXPECT_EQ(described(*settings), kDefaultLine);
      continue;
    }
    EXPECT_EQ(settings->liveUpdates->pollMin.count(), c.pollMin);
    EXPECT_EQ(settings->liveUpdates->pollMax.count(), c.pollMax);
    EXPECT_EQ(settings->liveUpdates->concurrency, c.concurrency);
    EXPECT_TRUE(settings->liveUpdates->publicUrl.empty());
  }
  auto withHub =
      readSettings(table({{"UPDATES", "live"}, {"PUBLIC_URL", "https://Relay.Example/"}}));
  ASSERT_TRUE(withHub);
  EXPECT_EQ(withHub->liveUpdates->publicUrl, "https://relay.example");
  EXPECT_EQ(described(*withHub),
            "HOST=0.0.0.0 PORT=7447 DB_PATH=db PUBLIC_URL=https://relay.example " +
                std::string(kSecurityDefaults) +
                " UPDATES=live POLL_MIN=300 POLL_MAX=86400 POLL_CONCURRENCY=32");
}

TEST(Settings, LeaseSecondsAreCheckedAndShownOnlyWithASharedRegistry) {
  struct Case {
    const char* value;
    int64_t seconds;  // 0: refused
  };
  const Case cases[] = {{nullptr, 30}, {"1", 1}, {"3600", 3600}, {"0", 0},
                        {"3601", 0},   {"2.5", 0}, {"", 0},       {" 5", 0}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = {{"UPDATES", "live"}};
    if (c.value != nullptr) env["LEASE_SECONDS"] = c.value;
    auto settings = readSettings(table(env));
    if (c.seconds == 0) {
      ASSERT_FALSE(settings) << c.value;
      EXPECT_EQ(settings.error().message(), "LEASE_SECONDS must be a whole number from 1 to 3600");
      continue;
    }
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_EQ(settings->liveUpdates->leasePeriod.count(), c.seconds);
  }
  // Checked in every mode, as the other polling settings are.
  EXPECT_FALSE(readSettings(table({{"LEASE_SECONDS", "0"}})));
  // Leases exist only among instances sharing a PostgreSQL registry: the start-up line names
  // the period only there.
  auto lone = readSettings(table({{"UPDATES", "live"}, {"LEASE_SECONDS", "5"}}));
  ASSERT_TRUE(lone);
  EXPECT_EQ(described(*lone).find("LEASE_SECONDS"), std::string::npos);
  auto shared = readSettings(table({{"UPDATES", "live"},
                                    {"LEASE_SECONDS", "5"},
                                    {"REGISTRY_URL", "postgresql://u:pw@db.internal/tavrin"}}));
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_TRUE(described(*shared).ends_with(" POLL_CONCURRENCY=32 LEASE_SECONDS=5"))
      << described(*shared);
}

TEST(ServedAddresses, FollowTheListenAddressUnlessPublicUrlIsSet) {
  EXPECT_EQ(servedAddresses(std::nullopt, "0.0.0.0:7447").page, "http://localhost:7447/");
  EXPECT_EQ(servedAddresses(std::nullopt, "[::]:7447").relay, "ws://localhost:7447/");
  EXPECT_EQ(servedAddresses(std::nullopt, "[::1]:9000").relay, "ws://[::1]:9000/");
  const auto url = parsePublicUrl("https://relay.example.com");
  EXPECT_EQ(servedAddresses(*url, "0.0.0.0:7447").relay, "wss://relay.example.com/");
}

}  // namespace
}  // namespace bridge
