#include "bridge/key_value_store.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <limits>

#include "bridge/feed_registry.h"
#include "bridge/lmdb_store.h"
#include "tests/bridge/bridge_fakes.h"

namespace bridge {
namespace {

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

class LmdbStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    store_.reset();
    auto opened = openLmdbStore(path());
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
  }
  KeyValueSpace& space(std::string_view name) {
    auto space = store_->Space(name);
    EXPECT_TRUE(space) << space.error().message();
    return **space;
  }
  std::string path() const { return (dir_.path() / "db").string(); }

  TempDir dir_;
  std::unique_ptr<KeyValueStore> store_;
};

TEST_F(LmdbStoreTest, SpacesAreSeparateAndTheRegistrySeesOnlyItsOwnRecords) {
  ASSERT_TRUE(space("").Put("k", "registry"));
  ASSERT_TRUE(space("first_seen").Put("k", "named"));
  ASSERT_TRUE(space("sigs").Put("a", "1"));
  EXPECT_EQ(&space("sigs"), &space("sigs"));

  EXPECT_EQ(get(space(""), "k"), "registry");
  EXPECT_EQ(get(space("first_seen"), "k"), "named");
  EXPECT_EQ(get(space("first_seen"), "a"), std::nullopt);
  // LMDB files the named databases under their names in the main database; the registry's
  // space neither finds nor walks them.
  EXPECT_EQ(get(space(""), "sigs"), std::nullopt);
  EXPECT_EQ(walk(space("")), (Records{{"k", "registry"}}));

  reopen();
  EXPECT_EQ(get(space("sigs"), "a"), "1");
  EXPECT_EQ(walk(space("")), (Records{{"k", "registry"}}));
}

TEST_F(LmdbStoreTest, RegistryRecordsStayInTheMainDatabase) {
  {
    auto registry = FeedRegistry::Over(std::move(store_));
    ASSERT_TRUE(registry);
    ASSERT_TRUE((*registry)->store().Space("other"));
    ASSERT_TRUE((*registry)->Set("pubkey", R"({"PrivateKey":"","URL":"u"})"));
  }
  // Read back with LMDB alone: the main database, no name, as every earlier version wrote it.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  ASSERT_EQ(mdb_env_open(env, path().c_str(), MDB_RDONLY, 0644), 0);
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

TEST_F(LmdbStoreTest, WalkStartsAtItsKeyAndStopsAtItsLimit) {
  KeyValueSpace& s = space("walk");
  ASSERT_TRUE(s.PutMany(Records{{"b", "2"}, {"d", "4"}, {"a", "1"}, {"c", "3"}}));
  struct Case {
    std::string from;
    size_t limit;
    std::string keys;
  };
  const Case cases[] = {
      {"", kAll, "abcd"}, {"", 2, "ab"},   {"b", kAll, "bcd"}, {"bb", 1, "c"},
      {"d", kAll, "d"},   {"e", kAll, ""}, {"a", 0, ""},       {std::string("b\0", 2), 9, "cd"},
  };
  for (const Case& c : cases) {
    std::string keys;
    for (const auto& [key, value] : walk(s, c.from, c.limit)) keys += key;
    EXPECT_EQ(keys, c.keys) << "from \"" << c.from << "\" limit " << c.limit;
  }
}

TEST_F(LmdbStoreTest, PutManyLaterWinsEraseIsIdempotent) {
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

TEST_F(LmdbStoreTest, RefusesBadNamesAndKeys) {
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
}

}  // namespace
}  // namespace bridge
