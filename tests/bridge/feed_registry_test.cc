#include "bridge/state/feed_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/bridge/bridge_fakes.h"
#include "tests/support/memory_store.h"

namespace bridge {
namespace {

using bridge_test::TempDir;

std::vector<std::pair<std::string, std::string>> walkAll(const FeedRegistry& registry) {
  std::vector<std::pair<std::string, std::string>> records;
  // The callback gets string views, so each record is copied into strings that outlive the walk;
  // the vector keeps the order in which Walk delivered them.
  auto walked = registry.Walk(
      [&](std::string_view key, std::string_view value) { records.emplace_back(key, value); });
  EXPECT_TRUE(walked);
  return records;
}

TEST(FeedRegistry, CreatesItsDirectoryRwxrXrX) {
  TempDir dir;
  const std::string path = (dir.path() / "db").string();
  // The umask belongs to the whole process and would strip bits from the mode Open asks for. It is
  // cleared only around the call and restored before the first assertion that can leave the test.
  mode_t old = umask(0);
  auto registry = FeedRegistry::Open(path);
  umask(old);
  ASSERT_TRUE(registry) << registry.error().message();
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

TEST(FeedRegistry, SetGetReplaceAndWalkInByteOrder) {
  bridge_test::MemoryStore store;
  auto registry = FeedRegistry::Over(std::make_unique<bridge_test::SharedMemoryStore>(store));
  ASSERT_TRUE(registry) << registry.error().message();
  FeedRegistry& db = **registry;

  EXPECT_EQ(db.Get("missing"), std::nullopt);
  EXPECT_EQ(db.Get(""), std::nullopt);
  EXPECT_TRUE(walkAll(db).empty());

  // Inserted out of order; "B" < "a" < "ab" < "b" bytewise.
  for (const char* key : {"b", "ab", "B", "a"}) {
    ASSERT_TRUE(db.Set(key, std::string("v-") + key));
  }
  ASSERT_TRUE(db.Set("ab", "replaced"));
  EXPECT_EQ(db.Get("ab"), "replaced");
  EXPECT_EQ(db.Get("A"), std::nullopt);  // no change of case
  EXPECT_EQ(db.Get("a"), "v-a");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"B", "v-B"}, {"a", "v-a"}, {"ab", "replaced"}, {"b", "v-b"}};
  EXPECT_EQ(walkAll(db), expected);
}

TEST(FeedRegistry, RecordsSurviveReopening) {
  TempDir dir;
  const std::string path = (dir.path() / "db").string();
  {
    // The inner scope closes the first registry before the same path is opened again, so the value
    // must come from disk.
    auto registry = FeedRegistry::Open(path);
    ASSERT_TRUE(registry);
    ASSERT_TRUE((*registry)->Set("key", "value"));
  }
  auto registry = FeedRegistry::Open(path);
  ASSERT_TRUE(registry);
  EXPECT_EQ((*registry)->Get("key"), "value");
}

TEST(FeedRegistry, OpenFailsWhereNoDirectoryCanBe) {
  TempDir dir;
  const std::string file = (dir.path() / "db").string();
  std::ofstream(file) << "not a directory";
  // A missing parent is made (as mkdir -p would); a file in the way of one is not.
  const std::string cases[] = {file, (dir.path() / "db" / "below").string()};
  for (const std::string& path : cases) {
    auto registry = FeedRegistry::Open(path);
    ASSERT_FALSE(registry) << path;
    EXPECT_FALSE(registry.error().message().empty());
  }
  EXPECT_TRUE(FeedRegistry::Open((dir.path() / "no" / "such" / "parent").string()));
}

TEST(FeedRegistry, ManyThreadsReadWriteAndWalkAtOnce) {
  TempDir dir;
  auto registry = FeedRegistry::Open((dir.path() / "db").string());
  ASSERT_TRUE(registry);
  FeedRegistry& db = **registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 50; ++i) {
        // The thread number in the key keeps the threads apart, so each must read back its own
        // write, and 8 threads with 50 keys each leave 400 records.
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(db.Set(key, key));
        EXPECT_EQ(db.Get(key), key);
        EXPECT_TRUE(db.Walk([](std::string_view, std::string_view) {}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(walkAll(db).size(), 400u);
}

}  // namespace
}  // namespace bridge
