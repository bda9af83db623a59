#pragma once
// The PostgreSQL store's schema: created and migrated at start, its version recorded in the
// table tavrin_schema. Instances starting at once take an advisory lock, so each migration runs
// exactly once. Each version also records the oldest version it stays compatible with
// (compatible_from): a database whose schema is newer than this program knows still opens while
// that is not newer too, so that a rollback over a change that only added needs no SQL.

#include <libpq-fe.h>

#include <string>

#include "nostr/error.h"

namespace bridge {

// The version this program's schema has after migrating.
int pgSchemaVersion();

// Whether a program that knows version `known` may use a database at version `stored`, which
// programs from version `compatibleFrom` on can use; the refusal says which version to run.
nostr::Status pgSchemaOpens(int stored, int compatibleFrom, int known);

// Brings the schema on `conn` to pgSchemaVersion(), or leaves a newer one that this program may
// use (pgSchemaOpens).
nostr::Status migratePgSchema(PGconn* conn);

// The table that holds the space `name` ("" is the registry's table "feeds") and the SQL that
// creates it when missing. `name` must satisfy isSpaceName.
std::string pgSpaceTable(const std::string& name);
std::string pgCreateSpaceSql(const std::string& name);

// The advisory lock key that serialises schema changes of all instances.
inline constexpr long long kPgSchemaLock = 7447016;

}  // namespace bridge
