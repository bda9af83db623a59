#include "bridge/postgres/postgres_schema.h"

#include <limits>
#include <span>
#include <string_view>

#include "bridge/postgres/postgres_pool.h"
#include "nostr/bounded_count.h"
#include "nostr/text.h"

namespace bridge {

namespace {

// Migration n (from 1) brings the schema from version n-1 to n. Append only; never edit one
// that has shipped.
constexpr std::string_view kMigrations[] = {
    // The registry: key = a feed's public key as 64 hex digits, value = the exact Entity text.
    // Collation "C" keeps the walk in bytewise key order.
    R"(CREATE TABLE feeds (
         pubkey text COLLATE "C" PRIMARY KEY,
         entity text NOT NULL))",
    // Live updates across instances: one lease per polled feed (owner is an instance's name),
    // and the events too large for a NOTIFY payload, deleted once old.
    R"(CREATE TABLE feed_leases (
         feed text COLLATE "C" PRIMARY KEY,
         owner text NOT NULL,
         expires timestamptz NOT NULL);
       CREATE TABLE live_events (
         id bigserial PRIMARY KEY,
         event bytea NOT NULL,
         created timestamptz NOT NULL DEFAULT clock_timestamp()))",
    // Durable fan-out: every live event under a sequence number, handed out in commit order
    // (live_update_end's one row, locked by each insert); the instances' heartbeats; and which
    // instance asks for a feed's lease to even out the shares.
    R"(CREATE TABLE live_updates (
         seq bigint PRIMARY KEY,
         event bytea NOT NULL,
         created timestamptz NOT NULL DEFAULT clock_timestamp());
       CREATE TABLE live_update_end (seq bigint NOT NULL);
       INSERT INTO live_update_end VALUES (0);
       CREATE TABLE live_instances (owner text PRIMARY KEY, expires timestamptz NOT NULL);
       ALTER TABLE feed_leases ADD COLUMN asked_by text)",
};

nostr::Status exec(PGconn* conn, const std::string& sql) {
  PgResult result(PQexec(conn, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return std::unexpected(pgError("schema", conn));
  }
  return {};
}

nostr::Result<int> currentVersion(PGconn* conn) {
  PgResult result(PQexec(conn, "SELECT coalesce(max(version), 0) FROM tavrin_schema"));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return std::unexpected(pgError("schema version", conn));
  }
  const char* text = PQgetvalue(result.get(), 0, 0);
  const std::optional<int64_t> version =
      nostr::readBoundedCount(text, std::numeric_limits<int>::max());
  if (!version) return nostr::Fail("schema version: not a version: " + nostr::quoteText(text));
  return static_cast<int>(*version);
}

nostr::Status migrateLocked(PGconn* conn) {
  if (auto made = exec(conn,
                       "CREATE TABLE IF NOT EXISTS tavrin_schema ("
                       "version integer PRIMARY KEY, applied timestamptz NOT NULL DEFAULT now())");
      !made) {
    return made;
  }
  auto version = currentVersion(conn);
  if (!version) return std::unexpected(version.error());
  if (*version > pgSchemaVersion()) {
    return nostr::Fail("schema version " + std::to_string(*version) +
                       " is newer than this program's " + std::to_string(pgSchemaVersion()));
  }
  for (int next = *version + 1; next <= pgSchemaVersion(); ++next) {
    const std::string record =
        "INSERT INTO tavrin_schema (version) VALUES (" + std::to_string(next) + ")";
    const std::string step =
        "BEGIN; " + std::string(kMigrations[next - 1]) + "; " + record + "; COMMIT";
    if (auto applied = exec(conn, step); !applied) {
      (void)exec(conn, "ROLLBACK");
      return applied;
    }
  }
  return {};
}

}  // namespace

int pgSchemaVersion() { return static_cast<int>(std::size(kMigrations)); }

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
