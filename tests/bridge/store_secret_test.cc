// One SECRET per store: the fingerprint kept in the store, its check at start on LMDB (and on
// PostgreSQL where TAVRIN_TEST_REGISTRY_URL names a server), and the real program refusing a
// second secret on one DB_PATH.
#include "bridge/state/store_secret.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "bridge/core/feed_keys.h"
#include "bridge/core/secret_fingerprint.h"
#include "bridge/postgres/postgres_store.h"
#include "bridge/state/lmdb_store.h"
#include "nostr/text.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/bridge/tavrin_process.h"

namespace bridge {
namespace {

using bridge_test::TempDir;

TEST(SecretFingerprint, MatchesItsSecretOnlyAndShowsNothingOfIt) {
  const std::string secret = "correct horse battery staple";
  const std::string record = makeSecretFingerprint(secret);
  EXPECT_EQ(matchSecretFingerprint(record, secret), FingerprintMatch::kSame);
  EXPECT_EQ(matchSecretFingerprint(record, secret + " "), FingerprintMatch::kOther);
  EXPECT_EQ(matchSecretFingerprint(record, ""), FingerprintMatch::kOther);
  EXPECT_EQ(record.find(secret), std::string::npos);
  EXPECT_EQ(record.find(nostr::hexEncode(secret)), std::string::npos);
  // A salt of each store's own: one secret, two stores, two records.
  EXPECT_NE(makeSecretFingerprint(secret), record);
  // Never a feed's private key, whatever the URL: the record is no bare HMAC of the secret.
  EXPECT_EQ(record.find(privateKeyFromFeed(secret, "pbkdf2-sha256")), std::string::npos);
  // The same salt gives the same record; the empty secret has one like any other.
  EXPECT_EQ(secretFingerprint(secret, "salt"), secretFingerprint(secret, "salt"));
  EXPECT_EQ(matchSecretFingerprint(secretFingerprint("", "s"), ""), FingerprintMatch::kSame);
}

TEST(SecretFingerprint, DamagedRecordsAreUnreadableNotAMatch) {
  const std::string good = secretFingerprint("s", "salt");
  const std::string digest = good.substr(good.rfind(':') + 1);
  const std::string cases[] = {
      "",
      "s",
      "sha1:20000:73616c74:" + digest,
      "pbkdf2-sha256:0:73616c74:" + digest,
      "pbkdf2-sha256:-5:73616c74:" + digest,
      "pbkdf2-sha256:99999999999:73616c74:" + digest,  // would stall the start
      "pbkdf2-sha256:1000001:73616c74:" + digest,
      "pbkdf2-sha256:20000x:73616c74:" + digest,
      "pbkdf2-sha256:20000:7361zz74:" + digest,
      "pbkdf2-sha256:20000:73616c74:" + digest.substr(2),
      "pbkdf2-sha256:20000:73616c74:" + digest + "00",
      "pbkdf2-sha256:20000:73616c74",
  };
  for (const std::string& record : cases) {
    EXPECT_EQ(matchSecretFingerprint(record, "s"), FingerprintMatch::kUnreadable) << record;
  }
  EXPECT_EQ(matchSecretFingerprint(good, "s"), FingerprintMatch::kSame);
}

void expectRefused(const nostr::Status& status, std::string_view secret) {
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("SECRET is not the secret this store"))
      << status.error().message();
  EXPECT_EQ(status.error().message().find(secret), std::string::npos);
}

TEST(StoreSecret, LmdbKeepsTheFirstSecretAcrossRestarts) {
  TempDir dir;
  const std::string path = (dir.path() / "db").string();
  {
    auto store = openLmdbStore(path);
    ASSERT_TRUE(store);
    // A store from before, with a registered feed and no fingerprint, takes the first one's.
    ASSERT_TRUE((*store)->Space("").value()->Put("feedkey", R"({"URL":"u"})"));
    EXPECT_TRUE(checkStoreSecret(**store, "alpha-secret"));
    EXPECT_TRUE(checkStoreSecret(**store, "alpha-secret"));
    expectRefused(checkStoreSecret(**store, "beta-secret"), "beta-secret");
  }
  auto reopened = openLmdbStore(path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(checkStoreSecret(**reopened, "alpha-secret"));
  expectRefused(checkStoreSecret(**reopened, "beta-secret"), "beta-secret");
  expectRefused(checkStoreSecret(**reopened, ""), "alpha-secret");
}

TEST(StoreSecret, AnEmptySecretLeavesTheStoreToTheFirstRealOne) {
  TempDir dir;
  auto store = openLmdbStore((dir.path() / "db").string());
  ASSERT_TRUE(store);
  EXPECT_TRUE(checkStoreSecret(**store, ""));
  EXPECT_TRUE(checkStoreSecret(**store, "real-secret"));
  expectRefused(checkStoreSecret(**store, ""), "real-secret");
}

TEST(StoreSecret, InstancesStartingAtOnceClaimTheStoreOnce) {
  TempDir dir;
  auto store = openLmdbStore((dir.path() / "db").string());
  ASSERT_TRUE(store);
  std::atomic<int> accepted = 0;
  std::vector<std::jthread> starts;
  for (int i = 0; i < 8; ++i) {
    starts.emplace_back([&, i] {
      if (checkStoreSecret(**store, "secret " + std::to_string(i))) ++accepted;
    });
  }
  starts.clear();
  EXPECT_EQ(accepted.load(), 1);
}

TEST(StoreSecret, PostgresKeepsTheFirstSecret) {
  const char* url = std::getenv("TAVRIN_TEST_REGISTRY_URL");
  if (url == nullptr)
    GTEST_SKIP() << "TAVRIN_TEST_REGISTRY_URL is not set (the cluster test sets it)";
  auto first = openPostgresStore(PostgresOptions{.url = url});
  auto second = openPostgresStore(PostgresOptions{.url = url});
  ASSERT_TRUE(first && second);
  // The database may have been claimed by earlier runs against it: claim it if not, then learn
  // which secret it keeps by that.
  const std::string mine = "pg secret " + std::to_string(std::random_device{}());
  const bool claimedHere = static_cast<bool>(checkStoreSecret(**first, mine));
  if (!claimedHere) GTEST_SKIP() << "this database was claimed by another secret before";
  EXPECT_TRUE(checkStoreSecret(**second, mine));
  expectRefused(checkStoreSecret(**second, mine + "x"), mine);
}

TEST(StoreSecret, TheProgramRefusesASecondSecretWithStatusOne) {
  TempDir dir;
  const std::map<std::string, std::string> env = {
      {"HOST", "127.0.0.1"}, {"PORT", "0"}, {"SECRET", "the first secret"}};
  {
    bridge_test::TavrinProcess first(dir.path().string(), env);
    ASSERT_GT(first.Port(), 0) << first.allOutput();
  }
  auto other = env;
  other["SECRET"] = "another secret";
  bridge_test::TavrinProcess second(dir.path().string(), other);
  ASSERT_EQ(second.WaitForExit(), 1) << second.allOutput();
  EXPECT_NE(second.lines().back().find("refusing to start: SECRET is not the secret this store"),
            std::string::npos)
      << second.allOutput();
  EXPECT_EQ(second.allOutput().find("secret\""), std::string::npos);
  EXPECT_EQ(second.allOutput().find("another secret"), std::string::npos);
  bridge_test::TavrinProcess again(dir.path().string(), env);
  EXPECT_GT(again.Port(), 0) << again.allOutput();
}

}  // namespace
}  // namespace bridge
