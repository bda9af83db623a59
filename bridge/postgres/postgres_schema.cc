#include "bridge/postgres/postgres_schema.h"

#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "bridge/postgres/postgres_pool.h"
#include "nostr/bounded_count.h"
#include "nostr/text.h"

namespace bridge {

namespace {

// Migration n (from 1) brings the schema from version n-1 to n. Append only; never edit one
// that has shipped. Each says the oldest version whose programs still run over the schema it
// leaves: a change that only adds (a table, a column with a default, an index) keeps the
// version before it, one that older programs would break on gives its own.
struct Migration {
  std::string_view sql;
  int compatibleFrom;
};

constexpr Migration kMigrations[] = {
    // The registry: key = a feed's public key as 64 hex digits, value = the exact Entity text.
    // Collation "C" keeps the walk in bytewise key order.
    {R"(CREATE TABLE feeds (
         pubkey text COLLATE "C" PRIMARY KEY,
         entity text NOT NULL))",
     1},
    // Live updates across instances: one lease per polled feed (owner is an instance's name),
    // and the events too large for a NOTIFY payload, deleted once old.
    {R"(CREATE TABLE feed_leases (
         feed text COLLATE "C" PRIMARY KEY,
         owner text NOT NULL,
         expires timestamptz NOT NULL);
       CREATE TABLE live_events (
         id bigserial PRIMARY KEY,
         event bytea NOT NULL,
         created timestamptz NOT NULL DEFAULT clock_timestamp()))",
     1},
    // Durable fan-out: every live event under a sequence number, handed out in commit order
    // (live_update_end's one row, locked by each insert); the instances' heartbeats; and which
    // instance asks for a feed's lease to even out the shares.
    {R"(CREATE TABLE live_updates (
         seq bigint PRIMARY KEY,
         event bytea NOT NULL,
         created timestamptz NOT NULL DEFAULT clock_timestamp());
       CREATE TABLE live_update_end (seq bigint NOT NULL);
       INSERT INTO live_update_end VALUES (0);
       CREATE TABLE live_instances (owner text PRIMARY KEY, expires timestamptz NOT NULL);
       ALTER TABLE feed_leases ADD COLUMN asked_by text)",
     2},
};

nostr::Status exec(PGconn* conn, const std::string& sql) {
  PgResult result(PQexec(conn, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(pgError("schema", conn));
  }
  return {};
}

// The newest version recorded and the oldest it stays compatible with (its own where the row
// predates compatible_from); 0 and 0 for a new database.
nostr::Result<std::pair<int, int>> storedVersion(PGconn* conn) {
  PgResult result(PQexec(conn,
                         "SELECT coalesce(max(version), 0), coalesce((SELECT coalesce("
                         "compatible_from, version) FROM tavrin_schema ORDER BY version DESC "
                         "LIMIT 1), 0) FROM tavrin_schema"));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return std::unexpected(pgError("schema version", conn));
  }
  int numbers[2] = {0, 0};
  for (int column = 0; column < 2; ++column) {
    const char* text = PQgetvalue(result.get(), 0, column);
    const std::optional<int64_t> number =
        nostr::readBoundedCount(text, std::numeric_limits<int>::max());
    if (!number) return nostr::Fail("schema version: not a version: " + nostr::quoteText(text));
    numbers[column] = static_cast<int>(*number);
  }
  return std::pair(numbers[0], numbers[1]);
}

nostr::Status migrateLocked(PGconn* conn) {
  // compatible_from came after the table: added to the tables of older databases too, which
  // their programs, reading only version, do not mind.
  if (auto made =
          exec(conn,
               "CREATE TABLE IF NOT EXISTS tavrin_schema ("
               "version integer PRIMARY KEY, applied timestamptz NOT NULL DEFAULT now(), "
               "compatible_from integer); "
               "ALTER TABLE tavrin_schema ADD COLUMN IF NOT EXISTS compatible_from integer");
      !made) {
    return made;
  }
  auto stored = storedVersion(conn);
  if (!stored) return std::unexpected(stored.error());
  const auto [version, compatibleFrom] = *stored;
  if (auto opens = pgSchemaOpens(version, compatibleFrom, pgSchemaVersion()); !opens) {
    return opens;
  }
  for (int next = version + 1; next <= pgSchemaVersion(); ++next) {
    const Migration& migration = kMigrations[next - 1];
    const std::string record = "INSERT INTO tavrin_schema (version, compatible_from) VALUES (" +
                               std::to_string(next) + ", " +
                               std::to_string(migration.compatibleFrom) + ")";
    const std::string step = "BEGIN; " + std::string(migration.sql) + "; " + record + "; COMMIT";
    if (auto applied = exec(conn, step); !applied) {
      (void)exec(conn, "ROLLBACK");
      return applied;
    }
  }
  return {};
}

}  // namespace

int pgSchemaVersion() { return static_cast<int>(std::size(kMigrations)); }

nostr::Status pgSchemaOpens(int stored, int compatibleFrom, int known) {
  if (stored <= known || compatibleFrom <= known) return {};
  return nostr::Fail("the database's schema is at version " + std::to_string(stored) +
                     ", which programs older than its version " + std::to_string(compatibleFrom) +
                     " cannot use; this program knows version " + std::to_string(known) +
                     ": run a newer tavrin");
}

nostr::Status migratePgSchema(PGconn* conn) {
  const std::string key = std::to_string(kPgSchemaLock);
  if (auto locked = exec(conn, "SELECT pg_advisory_lock(" + key + ")"); !locked) return locked;
  nostr::Status migrated = migrateLocked(conn);
  (void)exec(conn, "SELECT pg_advisory_unlock(" + key + ")");
  return migrated;
}

std::string pgSpaceTable(const std::string& name) {
  return name.empty() ? "feeds" : "space_" + name;
}

std::string pgCreateSpaceSql(const std::string& name) {
  return "SELECT pg_advisory_xact_lock(" + std::to_string(kPgSchemaLock) +
         "); CREATE TABLE IF NOT EXISTS " + pgSpaceTable(name) +
         " (key bytea PRIMARY KEY, value bytea NOT NULL)";
}

}  // namespace bridge
