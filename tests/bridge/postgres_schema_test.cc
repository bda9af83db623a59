// Schema versions: which programs may use which databases, and, where TAVRIN_TEST_REGISTRY_URL
// names a server (the cluster test), a database that a "newer" program migrated, simulated by
// writing its version rows: opened when that version stays compatible, refused when not.
#include "bridge/postgres/postgres_schema.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "bridge/postgres/postgres_pool.h"
#include "bridge/postgres/postgres_store.h"

namespace bridge {
namespace {

TEST(SchemaVersions, OnlyANewerSchemaThatOlderProgramsBreakOnIsRefused) {
  struct Case {
    int stored, compatibleFrom, known;
    bool opens;
  };
  const Case cases[] = {
      {0, 0, 2, true},                     // a new database
      {1, 1, 2, true},                     // an older one, migrated
      {2, 2, 2, true},                     // the same
      {3, 2, 2, true},                     // a newer one that only added
      {5, 1, 2, true},  {3, 3, 2, false},  // a newer one that older programs break on
      {7, 4, 3, false},
  };
  for (const Case& c : cases) {
    nostr::Status opens = pgSchemaOpens(c.stored, c.compatibleFrom, c.known);
    EXPECT_EQ(static_cast<bool>(opens), c.opens) << c.stored << " " << c.compatibleFrom;
    if (!opens) {
      EXPECT_EQ(opens.error().message(),
                "the database's schema is at version " + std::to_string(c.stored) +
                    ", which programs older than its version " + std::to_string(c.compatibleFrom) +
                    " cannot use; this program knows version " + std::to_string(c.known) +
                    ": run a newer tavrin");
    }
  }
}

// A schema of its own in the test database, so that the version rows written here touch no
// other test's tables.
class SchemaOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TAVRIN_TEST_REGISTRY_URL");
    if (url == nullptr)
      GTEST_SKIP() << "TAVRIN_TEST_REGISTRY_URL is not set (the cluster test sets it)";
    schema_ = "schema_test_" + std::to_string(std::random_device{}());
    const std::string base = url;
    url_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema_;
    ASSERT_TRUE(run(base, "CREATE SCHEMA " + schema_));
    base_ = base;
  }
  void TearDown() override {
    if (!base_.empty()) (void)run(base_, "DROP SCHEMA " + schema_ + " CASCADE");
  }

  static nostr::Status run(const std::string& url, const std::string& sql) {
    auto pool = PgPool::Open(url, 1);
    if (!pool) return std::unexpected(pool.error());
    return (*pool)->RunScript(sql);
  }

  nostr::Result<std::unique_ptr<KeyValueStore>> open() {
    return openPostgresStore(PostgresOptions{.url = url_});
  }

  std::string schema_, base_, url_;
};

TEST_F(SchemaOnServer, ANewerCompatibleSchemaOpensAndAnIncompatibleOneIsRefused) {
  auto fresh = open();
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_TRUE((*fresh)->Space("").value()->Put("key", "kept"));
  fresh->reset();

  const int known = pgSchemaVersion();
  const std::string next = std::to_string(known + 1);
  // A later program added a table and says programs of this version still run over it.
  ASSERT_TRUE(run(url_,
                  "CREATE TABLE added_later (x integer); INSERT INTO tavrin_schema "
                  "(version, compatible_from) VALUES (" +
                      next + ", " + std::to_string(known) + ")"));
  auto compatible = open();
  ASSERT_TRUE(compatible) << compatible.error().message();
  EXPECT_EQ((*compatible)->Space("").value()->Get("key").value(), "kept");
  compatible->reset();

  // And a later one still changed what this program relies on.
  const std::string after = std::to_string(known + 2);
  ASSERT_TRUE(run(url_, "INSERT INTO tavrin_schema (version, compatible_from) VALUES (" + after +
                            ", " + after + ")"));
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the database's schema is at version " + after +
                                           ", which programs older than its version " + after +
                                           " cannot use; this program knows version " +
                                           std::to_string(known) + ": run a newer tavrin");
}

// Rows of programs from before compatible_from count as compatible with their own version only.
TEST_F(SchemaOnServer, RowsFromBeforeCompatibilityCountAsTheirOwnVersion) {
  ASSERT_TRUE(run(url_,
                  "CREATE TABLE tavrin_schema (version integer PRIMARY KEY, applied "
                  "timestamptz NOT NULL DEFAULT now()); INSERT INTO tavrin_schema (version) "
                  "VALUES (" +
                      std::to_string(pgSchemaVersion() + 1) + ")"));
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("run a newer tavrin"), std::string::npos);
}

}  // namespace
}  // namespace bridge
