#include "bridge/postgres/session_pooling.h"

#include <optional>

#include "bridge/postgres/postgres_pool.h"

namespace bridge {

namespace {

nostr::Result<std::string> backendPid(PGconn* conn) {
  PgResult result(PQexec(conn, "SELECT pg_backend_pid()"));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return std::unexpected(pgError("session check", conn));
  }
  return std::string(PQgetvalue(result.get(), 0, 0));
}

nostr::Status shared(std::string_view how) {
  return nostr::Fail(
      "REGISTRY_URL leads to a connection pooler that shares server sessions between its "
      "clients (" +
      std::string(how) +
      "): tavrin needs a session per connection, since LISTEN hears notifications only on "
      "the session that ran it and prepared statements live in their session; use "
      "pool_mode = session (PgBouncer) or connect to PostgreSQL directly");
}

}  // namespace

nostr::Status checkOwnSessions(PGconn* conn, const std::string& conninfo) {
  auto first = backendPid(conn);
  if (!first) return std::unexpected(first.error());
  auto other = pgConnect(conninfo);
  if (!other) return std::unexpected(other.error());
  PgResult begun(PQexec(*other, "BEGIN"));
  std::optional<nostr::Error> refused;
  if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK) refused = pgError("BEGIN", *other);
  nostr::Result<std::string> second = refused ? std::string() : backendPid(*other);
  nostr::Result<std::string> third = backendPid(conn);
  const bool otherLost = PQstatus(*other) != CONNECTION_OK;
  PQfinish(*other);
  if (!third) return std::unexpected(third.error());
  if (refused) {
    if (otherLost) return std::unexpected(*refused);
    return shared("transactions refused: " + refused->message());
  }
  if (!second) return std::unexpected(second.error());
  if (*second == *first) return shared("two connections were served by one server process");
  if (*third != *first) return shared("one connection was served by two server processes");
  return {};
}

}  // namespace bridge
