#pragma once
// A small pool of PostgreSQL connections (libpq) for the PostgreSQL store. Each connection
// prepares a statement the first time it runs it; a connection that breaks is closed and made
// anew on a later call, with a back-off between failed attempts (doubling from 100 ms to 5 s)
// so that a server that is down costs no more than one attempt per back-off period. While the
// server is out of reach, calls fail at once with an error that Is() ErrStorageUnavailable.
//
// Safe from any thread: each call has a connection to itself for its duration.

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"
#include "nostr/thread_annotations.h"

namespace bridge {

// Owns a PGresult.
struct PgResultFree {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// One parameter of a statement: bytes sent in binary format (raw bytes for text and bytea), or
// SQL NULL.
using PgParam = std::optional<std::string_view>;

// A bigint parameter in binary format: eight bytes, most significant first.
std::string pgInt8Param(uint64_t value);
// The text of a result's cell, valid while the result lives.
std::string_view pgCell(const PGresult* result, int row, int column);

// A statement by its name and text; the text never holds outside input (that goes in params).
struct PgStatement {
  std::string name;
  std::string sql;
};

class PgPool {
 public:
  // Connects `connections` connections with the libpq connection string `conninfo` (a URL or
  // key=value pairs). Fails with the server's error text when the first cannot connect.
  static nostr::Result<std::unique_ptr<PgPool>> Open(std::string conninfo, size_t connections);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // Runs `statement` with `params`; results come in binary format (raw bytes for text and
  // bytea columns). A connection that was cut since its last use is made anew and the
  // statement run again once, so statements must be safe to repeat.
  nostr::Result<PgResult> Run(const PgStatement& statement, const std::vector<PgParam>& params);
  // Runs `statement` once per row of `rows` in one transaction: all rows or none.
  nostr::Status RunBatch(const PgStatement& statement,
                         const std::vector<std::vector<PgParam>>& rows);
  // Runs `sql` (no parameters, several statements allowed, one implicit transaction).
  nostr::Status RunScript(std::string_view sql);

 private:
  struct Slot {
    PGconn* conn = nullptr;
    std::set<std::string, std::less<>> prepared;
    bool busy = false;
  };
  explicit PgPool(std::string conninfo, size_t connections);
  nostr::Result<Slot*> acquire();
  void release(Slot* slot);
  nostr::Status connect(Slot& slot);
  static void disconnect(Slot& slot);
  nostr::Result<PgResult> runOn(Slot& slot, const PgStatement& statement,
                                const std::vector<PgParam>& params);
  nostr::Status batchOn(Slot& slot, const PgStatement& statement,
                        const std::vector<std::vector<PgParam>>& rows);
  // Runs `work` on a connection, once more on a new one when the first was cut.
  template <typename T, typename Work>
  nostr::Result<T> withRetry(const Work& work);

  const std::string conninfo_;
  nostr::Mutex mu_;
  std::condition_variable_any freed_;  // over mu_
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  // Back-off between failed connection attempts.
  std::chrono::milliseconds backoff_ GUARDED_BY(mu_){0};
  std::chrono::steady_clock::time_point nextAttempt_ GUARDED_BY(mu_){};
};

// Opens one connection with the bridge's defaults (connect timeout, keepalives, and after
// connecting the session settings of pgSessionSettings) under what `conninfo` sets itself. On
// failure the connection is closed and the server's error text returned (it never holds the
// password).
nostr::Result<PGconn*> pgConnect(const std::string& conninfo);

// The SET statements (";"-separated, "" for none) that give a session the bridge's settings
// (statement_timeout 10 s, client_min_messages warning), leaving out those that the
// connection's start-up `options` ("-c name=value ...") set.
std::string pgSessionSettings(std::string_view options);

// The error of a failed connection or statement, Is() ErrStorageUnavailable when the connection
// is lost.
nostr::Error pgError(std::string_view what, PGconn* conn);

}  // namespace bridge
