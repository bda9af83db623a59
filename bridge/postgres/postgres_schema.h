#pragma once
// The PostgreSQL store's schema: created and migrated at start, its version recorded in the
// table tavrin_schema. Instances starting at once take an advisory lock, so each migration runs
// exactly once. A database whose schema is newer than this program knows is refused.

#include <libpq-fe.h>

#include <string>

#include "nostr/error.h"

namespace bridge {

// The version this program's schema has after migrating.
int pgSchemaVersion();

// Brings the schema on `conn` to pgSchemaVersion().
nostr::Status migratePgSchema(PGconn* conn);

// The table that holds the space `name` ("" is the registry's table "feeds") and the SQL that
// creates it when missing. `name` must satisfy isSpaceName.
std::string pgSpaceTable(const std::string& name);
std::string pgCreateSpaceSql(const std::string& name);

// The advisory lock key that serialises schema changes of all instances.
inline constexpr long long kPgSchemaLock = 7447016;

}  // namespace bridge
