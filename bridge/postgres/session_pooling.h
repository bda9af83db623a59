#pragma once
// Whether each of our connections has a server session of its own, as PostgreSQL gives and a
// pooler in session mode does. A pooler in transaction or statement mode (PgBouncer's
// pool_mode) hands one server session to whichever client runs a transaction: a LISTEN would
// hear for someone else, and prepared statements and SET would land on other sessions. Such a
// pooler is refused at start, with the reason; tavrin does not try to work around it.

#include <libpq-fe.h>

#include <string>

#include "nostr/error.h"

namespace bridge {

// Tells by the server process ids: `conn`'s, then a second connection's inside a transaction,
// then `conn`'s again. With sessions of their own the first and third are one process and the
// second another; a pooler sharing sessions hands the second the first's process, or the third
// a new one while the second holds it. Fails (not as ErrStorageUnavailable) when sessions are
// shared, naming the mode to use; a connection failure is ErrStorageUnavailable.
nostr::Status checkOwnSessions(PGconn* conn, const std::string& conninfo);

}  // namespace bridge
