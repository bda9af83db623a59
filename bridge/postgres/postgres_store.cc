#include "bridge/postgres/postgres_store.h"

#include <libpq-fe.h>

#include <limits>
#include <map>
#include <mutex>

#include "bridge/postgres/postgres_listener.h"
#include "bridge/postgres/postgres_pool.h"
#include "bridge/postgres/postgres_schema.h"
#include "bridge/postgres/session_pooling.h"
#include "bridge/postgres/registry_secret.h"
#include "bridge/state/lookup_cache.h"
#include "nostr/thread_annotations.h"

namespace bridge {

namespace {

// The channel on which registrations announce their keys.
constexpr char kRegistryChannel[] = "tavrin_registry";
// The longest key a space holds, as in the LMDB backend.
constexpr size_t kMaxKeySize = 511;

bool isStorableKey(std::string_view key) { return !key.empty() && key.size() <= kMaxKeySize; }

struct SpaceStatements {
  PgStatement get, put, erase, walk, claim;
};

// The statements of the table `table` with columns `key` and `value`; a registry's writes also
// announce their key, delivered when they commit.
SpaceStatements statementsFor(const std::string& table, const std::string& key,
                              const std::string& value, bool announce) {
  const std::string from = " FROM " + table;
  std::string put = "INSERT INTO " + table + " (" + key + ", " + value + ") VALUES ($1, $2) " +
                    "ON CONFLICT (" + key + ") DO UPDATE SET " + value + " = EXCLUDED." + value;
  std::string erase = "DELETE" + from + " WHERE " + key + " = $1";
  if (announce) {
    const std::string notify = " RETURNING " + key + ") SELECT pg_notify('" +
                               std::string(kRegistryChannel) + "', " + key + ") FROM done";
    put = "WITH done AS (" + put + notify;
    erase = "WITH done AS (" + erase + notify;
  }
  return SpaceStatements{
      .get = {table + "_get", "SELECT " + value + from + " WHERE " + key + " = $1"},
      .put = {table + "_put", put},
      .erase = {table + "_erase", erase},
      .walk = {table + "_walk", "SELECT " + key + ", " + value + from + " WHERE " + key +
                                    " >= $1 ORDER BY " + key + " LIMIT $2"},
      .claim = {table + "_claim", "INSERT INTO " + table + " (" + key + ", " + value +
                                      ") VALUES ($1, $2) ON CONFLICT (" + key + ") DO NOTHING"},
  };
}

class PgSpace final : public KeyValueSpace {
 public:
  // `cache`: the registry's lookup cache, or nullptr for other spaces.
  PgSpace(PgPool& pool, SpaceStatements statements, LookupCache* cache)
      : pool_(pool), statements_(std::move(statements)), cache_(cache) {}

  nostr::Result<std::optional<std::string>> Get(std::string_view key) const override {
    if (!isStorableKey(key)) return std::nullopt;
    if (cache_ != nullptr) {
      if (auto cached = cache_->Find(key)) return *cached;
    }
    const LookupCache::Ticket ticket = cache_ != nullptr ? cache_->Take() : LookupCache::Ticket{};
    auto result = pool_.Run(statements_.get, {key});
    if (!result) return std::unexpected(result.error());
    std::optional<std::string> value;
    if (PQntuples(result->get()) > 0) value = std::string(pgCell(result->get(), 0, 0));
    if (cache_ != nullptr) cache_->Store(key, value, ticket);
    return value;
  }

  nostr::Status Put(std::string_view key, std::string_view value) override {
    if (!isStorableKey(key))
      return nostr::Fail("put: key of " + std::to_string(key.size()) + " bytes (1 to 511 allowed)");
    auto result = pool_.Run(statements_.put, {key, value});
    forget(key);
    if (!result) return std::unexpected(result.error());
    return {};
  }

  nostr::Status PutMany(std::span<const Record> records) override {
    std::vector<std::vector<PgParam>> rows;
    for (const auto& [key, value] : records) {
      if (!isStorableKey(key))
        return nostr::Fail("put: key of " + std::to_string(key.size()) +
                           " bytes (1 to 511 allowed)");
      rows.push_back({key, value});
    }
    nostr::Status stored = pool_.RunBatch(statements_.put, rows);
    for (const auto& record : records) forget(record.first);
    return stored;
  }

  nostr::Status Erase(std::string_view key) override {
    if (!isStorableKey(key)) return {};
    auto result = pool_.Run(statements_.erase, {key});
    forget(key);
    if (!result) return std::unexpected(result.error());
    return {};
  }

  // The insert waits for a rival's insert of the same key to commit; the read after it, a
  // statement of its own, then sees the rival's row.
  nostr::Result<std::string> Claim(std::string_view key, std::string_view value) override {
    if (!isStorableKey(key))
      return nostr::Fail("claim: key of " + std::to_string(key.size()) +
                         " bytes (1 to 511 allowed)");
    auto inserted = pool_.Run(statements_.claim, {key, value});
    forget(key);
    if (!inserted) return std::unexpected(inserted.error());
    if (std::string_view(PQcmdTuples(inserted->get())) == "1") return std::string(value);
    auto found = Get(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return nostr::Fail("claim: the record in force vanished");
    return std::move(**found);
  }

  nostr::Status Walk(std::string_view from, size_t limit, const Visitor& visit) const override {
    constexpr size_t kMaxLimit = std::numeric_limits<int64_t>::max();
    const std::string limitParam = pgInt8Param(limit);
    auto result =
        pool_.Run(statements_.walk, {from, limit > kMaxLimit ? PgParam() : PgParam(limitParam)});
    if (!result) return std::unexpected(result.error());
    for (int row = 0; row < PQntuples(result->get()); ++row) {
      visit(pgCell(result->get(), row, 0), pgCell(result->get(), row, 1));
    }
    return {};
  }

 private:
  // A write of ours is known here at once; other instances learn it from the announcement. A
  // write that failed may still have committed, so the key is forgotten either way.
  void forget(std::string_view key) {
    if (cache_ != nullptr) cache_->Invalidate(key);
  }

  PgPool& pool_;
  const SpaceStatements statements_;
  LookupCache* cache_;
};

class PgStore final : public KeyValueStore {
 public:
  PgStore(std::unique_ptr<PgPool> pool, const PostgresOptions& options)
      : pool_(std::move(pool)),
        cache_(*options.clock, options.cacheEntries, options.absentLifetime) {}

  nostr::Status Listen(const PostgresOptions& options) {
    auto listener =
        PgListener::Start(options.url, kRegistryChannel,
                          PgListener::Callbacks{
                              .notified = [this](std::string_view key) { cache_.Invalidate(key); },
                              .resync = [this] { cache_.Clear(); },
                              .log = options.log,
                              .listening = options.listening,
                          });
    if (!listener) return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    return {};
  }

  nostr::Result<KeyValueSpace*> Space(std::string_view name) override {
    if (!isSpaceName(name)) return nostr::Fail("bad space name \"" + std::string(name) + "\"");
    const std::string spaceName(name);
    nostr::MutexLock lock(mu_);
    if (auto it = spaces_.find(spaceName); it != spaces_.end()) return it->second.get();
    const std::string table = pgSpaceTable(spaceName);
    if (!name.empty()) {
      if (auto made = pool_->RunScript(pgCreateSpaceSql(spaceName)); !made) {
        return std::unexpected(made.error());
      }
    }
    auto space = name.empty() ? std::make_unique<PgSpace>(
                                    *pool_, statementsFor(table, "pubkey", "entity", true), &cache_)
                              : std::make_unique<PgSpace>(
                                    *pool_, statementsFor(table, "key", "value", false), nullptr);
    KeyValueSpace* handle = space.get();
    spaces_.emplace(spaceName, std::move(space));
    return handle;
  }

 private:
  std::unique_ptr<PgPool> pool_;
  LookupCache cache_;
  nostr::Mutex mu_;
  std::map<std::string, std::unique_ptr<PgSpace>> spaces_ GUARDED_BY(mu_);
  std::unique_ptr<PgListener> listener_;  // last: stopped before what its callbacks touch goes away
};

}  // namespace

nostr::Status checkRegistryUrl(std::string_view url) {
  const nostr::Status bad = nostr::Fail(
      "REGISTRY_URL is not a PostgreSQL URL of the form "
      "postgresql://user:password@host:port/database");
  if (!url.starts_with("postgresql://") && !url.starts_with("postgres://")) return bad;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), &error);
  if (error != nullptr) PQfreemem(error);  // its text may quote the password
  if (options == nullptr) return bad;
  PQconninfoFree(options);
  return {};
}

std::string redactRegistryUrl(std::string_view url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(url).c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return "postgresql://(unreadable)";
  std::map<std::string, std::string, std::less<>> given;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) given[option->keyword] = option->val;
  }
  PQconninfoFree(options);
  auto part = [&](std::string_view keyword) {
    auto it = given.find(keyword);
    return it == given.end() ? std::string() : it->second;
  };
  std::string text = "postgresql://";
  if (!part("user").empty()) text += part("user") + "@";
  text += part("host");
  if (!part("port").empty()) text += ":" + part("port");
  // A malformed URL puts parts of its password in the other parts.
  return withoutRegistrySecret(text + "/" + part("dbname"), url);
}

nostr::Result<std::unique_ptr<KeyValueStore>> openPostgresStore(PostgresOptions options) {
  if (auto checked = checkRegistryUrl(options.url); !checked) {
    return std::unexpected(checked.error());
  }
  {
    auto conn = pgConnect(options.url);
    if (!conn) return std::unexpected(conn.error());
    // Before the migration, whose advisory lock a pooler sharing sessions would leave held.
    nostr::Status migrated = checkOwnSessions(*conn, options.url);
    if (migrated) migrated = migratePgSchema(*conn);
    PQfinish(*conn);
    if (!migrated) return std::unexpected(migrated.error());
  }
  auto pool = PgPool::Open(options.url, options.connections);
  if (!pool) return std::unexpected(pool.error());
  auto store = std::make_unique<PgStore>(std::move(*pool), options);
  if (auto listening = store->Listen(options); !listening) {
    return std::unexpected(listening.error());
  }
  if (auto registry = store->Space(""); !registry) return std::unexpected(registry.error());
  return std::unique_ptr<KeyValueStore>(std::move(store));
}

}  // namespace bridge
