#include "bridge/state/key_value_store.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

#include "bridge/postgres/postgres_store.h"
#include "bridge/state/feed_registry.h"
#include "bridge/state/lmdb_store.h"
#include "tests/bridge/bridge_fakes.h"
#include "tests/support/eventually.h"
#include "tests/support/memory_store.h"

// The contract of key_value_store.h, for each backend. The PostgreSQL cases run where
// TAVRIN_TEST_REGISTRY_URL names a server (the cluster test starts one), and skip elsewhere.

namespace bridge {
namespace {

using bridge_test::MemoryStore;
using bridge_test::SharedMemoryStore;
using bridge_test::TempDir;
using Records = std::vector<KeyValueSpace::Record>;

constexpr size_t kAll = std::numeric_limits<size_t>::max();

Records walk(const KeyValueSpace& space, std::string_view from = "", size_t limit = kAll) {
  Records records;
  auto walked = space.Walk(from, limit, [&](std::string_view key, std::string_view value) {
    records.emplace_back(key, value);
  });
  EXPECT_TRUE(walked) << walked.error().message();
  return records;
}

std::optional<std::string> get(const KeyValueSpace& space, std::string_view key) {
  auto value = space.Get(key);
  EXPECT_TRUE(value) << value.error().message();
  return value ? *value : std::nullopt;
}

const char* postgresUrl() { return std::getenv("TAVRIN_TEST_REGISTRY_URL"); }

// The memory store of the tests is held to the same contract as the two the relay runs on.
enum class Backend { kLmdb, kPostgres, kMemory };

class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres && postgresUrl() == nullptr) {
      GTEST_SKIP() << "TAVRIN_TEST_REGISTRY_URL is not set (the cluster test sets it)";
    }
    reopen();
  }
  void reopen() {
    store_.reset();
    store_ = open();
  }
  std::unique_ptr<KeyValueStore> open() {
    // Reopened: a new store over the same records, as LMDB over the same folder.
    if (GetParam() == Backend::kMemory) return std::make_unique<SharedMemoryStore>(memory_);
    auto opened = GetParam() == Backend::kLmdb
                      ? openLmdbStore(path())
                      : openPostgresStore(PostgresOptions{.url = postgresUrl()});
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  // A space of this test alone: the PostgreSQL database outlives the test.
  KeyValueSpace& space(std::string_view stem) {
    auto space = store_->Space(std::string(stem) + suffix_);
    EXPECT_TRUE(space) << space.error().message();
    return **space;
  }
  std::string path() const { return (dir_.path() / "db").string(); }

  TempDir dir_;
  MemoryStore memory_;
  const std::string suffix_ = "_" + std::to_string(std::random_device{}());
  std::unique_ptr<KeyValueStore> store_;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(Backend::kLmdb, Backend::kPostgres, Backend::kMemory),
                         [](const auto& info) {
                           switch (info.param) {
                             case Backend::kLmdb: return "Lmdb";
                             case Backend::kPostgres: return "Postgres";
                             case Backend::kMemory: return "Memory";
                           }
                           return "";
                         });

TEST_P(StoreTest, SpacesAreSeparateAndLastAcrossReopening) {
  ASSERT_TRUE(space("first").Put("k", "one"));
  ASSERT_TRUE(space("second").Put("k", "two"));
  EXPECT_EQ(&space("first"), &space("first"));
  EXPECT_EQ(get(space("first"), "k"), "one");
  EXPECT_EQ(get(space("second"), "k"), "two");
  EXPECT_EQ(get(space("second"), "missing"), std::nullopt);
  reopen();
  EXPECT_EQ(walk(space("first")), (Records{{"k", "one"}}));
}

TEST_P(StoreTest, WalkStartsAtItsKeyAndStopsAtItsLimit) {
  KeyValueSpace& s = space("walk");
  ASSERT_TRUE(s.PutMany(Records{{"b", "2"}, {"d", "4"}, {"a", "1"}, {"c", "3"}, {"B", "0"}}));
  struct Case {
    std::string from;
    size_t limit;
    std::string keys;
  };
  const Case cases[] = {
      {"", kAll, "Babcd"}, {"", 2, "Ba"},   {"b", kAll, "bcd"}, {"bb", 1, "c"},
      {"d", kAll, "d"},    {"e", kAll, ""}, {"a", 0, ""},       {std::string("b\0", 2), 9, "cd"},
  };
  for (const Case& c : cases) {
    std::string keys;
    for (const auto& [key, value] : walk(s, c.from, c.limit)) keys += key;
    EXPECT_EQ(keys, c.keys) << "from \"" << c.from << "\" limit " << c.limit;
  }
}

TEST_P(StoreTest, PutManyIsOneTransactionEraseIsIdempotent) {
  KeyValueSpace& s = space("edits");
  ASSERT_TRUE(s.PutMany(Records{{"k", "old"}, {"j", "x"}, {"k", "new"}}));
  EXPECT_EQ(get(s, "k"), "new");
  ASSERT_TRUE(s.Erase("j"));
  ASSERT_TRUE(s.Erase("j"));
  ASSERT_TRUE(s.Erase("never"));
  EXPECT_EQ(walk(s), (Records{{"k", "new"}}));
  // A record that cannot be stored undoes the whole batch.
  EXPECT_FALSE(s.PutMany(Records{{"m", "1"}, {"", "empty key"}}));
  EXPECT_EQ(get(s, "m"), std::nullopt);
}

TEST_P(StoreTest, KeepsAnyBytesAndRefusesBadNamesAndKeys) {
  for (std::string_view name :
       {"Upper", "with-dash", "x y", "a/b", "0123456789012345678901234567890123"}) {
    EXPECT_FALSE(store_->Space(name)) << name;
  }
  KeyValueSpace& s = space("keys");
  const std::string tooLong(512, 'k');
  EXPECT_FALSE(s.Put("", "v"));
  EXPECT_FALSE(s.Put(tooLong, "v"));
  EXPECT_EQ(get(s, ""), std::nullopt);
  EXPECT_EQ(get(s, tooLong), std::nullopt);
  const std::string longest(511, 'k');
  ASSERT_TRUE(s.Put(longest, std::string(1 << 20, 'v')));
  EXPECT_EQ(get(s, longest)->size(), size_t{1} << 20);
  const std::string binary("\0\xff\x80 \n", 5);
  ASSERT_TRUE(s.Put(binary, binary));
  EXPECT_EQ(get(s, binary), binary);
}

TEST_P(StoreTest, RegistryKeepsTheExactEntityText) {
  auto registry = FeedRegistry::Over(std::move(store_));
  ASSERT_TRUE(registry);
  const std::string key = "f0" + suffix_;
  const std::string entity =
      R"({"PrivateKey":"","URL":"https://a.example/?x=1\u0026y=\u003cé\u003e"})";
  ASSERT_TRUE((*registry)->Set(key, entity));
  EXPECT_EQ((*registry)->Get(key), entity);
  bool walked = false;
  ASSERT_TRUE((*registry)->Walk([&](std::string_view k, std::string_view v) {
    if (k == key) walked = v == entity;
  }));
  EXPECT_TRUE(walked);
}

// LMDB: the registry's records stay where every earlier version kept them.
TEST(LmdbStore, RegistryRecordsStayInTheMainDatabaseBesideNamedSpaces) {
  TempDir dir;
  const std::string path = (dir.path() / "db").string();
  {
    auto registry = FeedRegistry::Open(path);
    ASSERT_TRUE(registry);
    ASSERT_TRUE((*registry)->store().Space("sigs").value()->Put("a", "1"));
    ASSERT_TRUE((*registry)->Set("pubkey", R"({"PrivateKey":"","URL":"u"})"));
    // LMDB files a named database under its name in the main database; the registry neither
    // finds nor walks it.
    EXPECT_EQ((*registry)->Get("sigs"), std::nullopt);
  }
  {
    // Reopened without opening "sigs": its entry is still no registry record.
    auto registry = FeedRegistry::Open(path);
    ASSERT_TRUE(registry);
    std::vector<std::string> keys;
    ASSERT_TRUE(
        (*registry)->Walk([&](std::string_view k, std::string_view) { keys.emplace_back(k); }));
    EXPECT_EQ(keys, std::vector<std::string>{"pubkey"});
  }
  // Read back with LMDB alone: the main database, no name, as before.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_RDONLY, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), 0);
  MDB_dbi dbi = 0;
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  MDB_val key{6, const_cast<char*>("pubkey")};
  MDB_val value;
  ASSERT_EQ(mdb_get(txn, dbi, &key, &value), 0);
  EXPECT_EQ(std::string_view(static_cast<char*>(value.mv_data), value.mv_size),
            R"({"PrivateKey":"","URL":"u"})");
  mdb_txn_abort(txn);
  mdb_env_close(env);
}

// PostgreSQL: two stores over one database stand for two instances. A lookup that found
// nothing, or an older value, is cached; a registration through the other instance reaches it
// through the announcement, long before the absent lifetime (an hour here) would.
TEST(PostgresStore, RegistrationsReachTheOtherInstancesCache) {
  if (postgresUrl() == nullptr) GTEST_SKIP() << "TAVRIN_TEST_REGISTRY_URL is not set";
  const PostgresOptions options{.url = postgresUrl(), .absentLifetime = std::chrono::hours(1)};
  auto first = openPostgresStore(options);
  auto second = openPostgresStore(options);
  ASSERT_TRUE(first && second);
  KeyValueSpace& writer = *(*first)->Space("").value();
  KeyValueSpace& reader = *(*second)->Space("").value();
  const std::string key = "cache_" + std::to_string(std::random_device{}());

  auto seenWithin = [&](const std::optional<std::string>& expected) {
    return tavrin_test::eventually([&] { return get(reader, key) == expected; },
                                   std::chrono::seconds(10));
  };
  EXPECT_EQ(get(reader, key), std::nullopt);
  ASSERT_TRUE(writer.Put(key, "v1"));
  EXPECT_EQ(get(writer, key), "v1");  // the writer's own cache knows at once
  EXPECT_TRUE(seenWithin("v1"));
  ASSERT_TRUE(writer.Put(key, "v2"));
  EXPECT_TRUE(seenWithin("v2"));
  ASSERT_TRUE(writer.Erase(key));
  EXPECT_TRUE(seenWithin(std::nullopt));
}

TEST(PostgresStore, UnreachableServerFailsAtOpenWithoutThePassword) {
  auto store = openPostgresStore(PostgresOptions{.url = "postgresql://u:s3cret@127.0.0.1:1/db"});
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Is(ErrStorageUnavailable()));
  EXPECT_NE(store.error().message().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(store.error().message().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace bridge
