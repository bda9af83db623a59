#include "bridge/postgres/postgres_pool.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "bridge/postgres/registry_secret.h"
#include "bridge/state/key_value_store.h"

namespace bridge {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff(100);
constexpr std::chrono::milliseconds kMaxBackoff(5000);
// How long a call waits for a free connection before it counts the server as out of reach.
constexpr std::chrono::seconds kWaitForConnection(5);
// Every session's settings unless its options set them: statements end after 10 s, and the
// server's notices below warnings stay on the server.
constexpr std::pair<std::string_view, std::string_view> kSessionDefaults[] = {
    {"statement_timeout", "10000"},
    {"client_min_messages", "warning"},
};

// libpq's message on one line: its line breaks and indents become single blanks.
std::string oneLine(std::string_view text) {
  std::string line;
  for (char c : text) {
    const bool blank = c == '\n' || c == '\t' || c == ' ';
    if (!blank)
      line += c;
    else if (!line.empty() && line.back() != ' ')
      line += ' ';
  }
  if (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string messageOf(PGconn* conn) { return oneLine(PQerrorMessage(conn)); }

nostr::Error unavailable(std::string message) {
  return nostr::Error::Wrap(message, ErrStorageUnavailable());
}

}  // namespace

std::string pgInt8Param(uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
  return bytes;
}

std::string_view pgCell(const PGresult* result, int row, int column) {
  return std::string_view(PQgetvalue(result, row, column),
                          static_cast<size_t>(PQgetlength(result, row, column)));
}

nostr::Error pgError(std::string_view what, PGconn* conn) {
  std::string message = std::string(what) + ": " + messageOf(conn);
  if (PQstatus(conn) != CONNECTION_OK) return unavailable(message);
  return nostr::Error::New(message);
}

std::string pgSessionSettings(std::string_view options) {
  // The names the options set: "-c name=value", "-cname=value" or "--name=value", blanks
  // between them; a name's dashes are underscores and its case does not matter to the server.
  std::set<std::string, std::less<>> named;
  bool valueNext = false;
  size_t at = 0;
  while (at < options.size()) {
    const size_t end = std::min(options.find_first_of(" \t", at), options.size());
    std::string_view word = options.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!valueNext && word == "-c") {
      valueNext = true;
      continue;
    }
    if (!valueNext && word.starts_with("--"))
      word.remove_prefix(2);
    else if (!valueNext && word.starts_with("-c"))
      word.remove_prefix(2);
    else if (!valueNext)
      continue;
    valueNext = false;
    std::string name(word.substr(0, word.find('=')));
    for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::tolower(c));
    named.insert(std::move(name));
  }
  std::string sql;
  for (const auto& [name, value] : kSessionDefaults) {
    if (named.contains(name)) continue;
    sql += (sql.empty() ? "SET " : "; SET ") + std::string(name) + " = " + std::string(value);
  }
  return sql;
}

nostr::Result<PGconn*> pgConnect(const std::string& conninfo) {
  // Ours first: what the connection string sets itself comes later and wins.
  const char* keywords[] = {"connect_timeout", "keepalives_idle", "application_name", "dbname",
                            nullptr};
  const char* values[] = {"3", "30", "tavrin", conninfo.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr) return std::unexpected(unavailable("connect: out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    // libpq quotes the host or port it could not use, parts of the password when the URL is
    // malformed.
    nostr::Error error =
        unavailable("connect: " + withoutRegistrySecret(messageOf(conn), conninfo));
    PQfinish(conn);
    return std::unexpected(error);
  }
  // libpq would print the server's notices (such as the notice of a shutdown) to standard error
  // as lines of their own; losing the connection is reported by whoever used it.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  // The session's settings go as statements, not in the start-up packet's options, which
  // poolers such as PgBouncer refuse or drop; what the URL's (or PGOPTIONS') options set wins.
  const char* options = PQoptions(conn);
  const std::string settings = pgSessionSettings(options != nullptr ? options : "");
  if (!settings.empty()) {
    PgResult set(PQexec(conn, settings.c_str()));
    if (PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
      nostr::Error error = pgError("connect: session settings", conn);
      PQfinish(conn);
      return std::unexpected(error);
    }
  }
  return conn;
}

PgPool::PgPool(std::string conninfo, size_t connections)
    : conninfo_(std::move(conninfo)), slots_(std::max<size_t>(1, connections)) {}

PgPool::~PgPool() {
  for (Slot& slot : slots_) disconnect(slot);
}

nostr::Result<std::unique_ptr<PgPool>> PgPool::Open(std::string conninfo, size_t connections) {
  std::unique_ptr<PgPool> pool(new PgPool(std::move(conninfo), connections));
  nostr::MutexLock lock(pool->mu_);  // not shared yet; held for the marks
  for (Slot& slot : pool->slots_) {
    if (auto connected = pool->connect(slot); !connected) return std::unexpected(connected.error());
  }
  return pool;
}

nostr::Status PgPool::connect(Slot& slot) {
  auto conn = pgConnect(conninfo_);
  if (!conn) return std::unexpected(conn.error());
  slot.conn = *conn;
  return {};
}

void PgPool::disconnect(Slot& slot) {
  if (slot.conn != nullptr) PQfinish(slot.conn);
  slot.conn = nullptr;
  slot.prepared.clear();
}

nostr::Result<PgPool::Slot*> PgPool::acquire() {
  Slot* slot = nullptr;
  {
    nostr::MutexLock lock(mu_);
    const bool got = freed_.wait_for(mu_, kWaitForConnection, [&]() REQUIRES(mu_) {
      auto it = std::ranges::find_if(slots_, [](const Slot& s) { return !s.busy; });
      if (it != slots_.end()) slot = &*it;
      return slot != nullptr;
    });
    if (!got) return std::unexpected(unavailable("no free database connection"));
    slot->busy = true;
    if (slot->conn != nullptr) return slot;
    // A broken connection is made anew, at most once per back-off period across the pool.
    const auto now = std::chrono::steady_clock::now();
    if (now < nextAttempt_) {
      slot->busy = false;
      return std::unexpected(unavailable("database unreachable, reconnecting"));
    }
    nextAttempt_ = now + std::max(backoff_, kFirstBackoff);  // others back off meanwhile
  }
  auto connected = connect(*slot);
  {
    nostr::MutexLock lock(mu_);
    if (connected) {
      backoff_ = std::chrono::milliseconds(0);
      nextAttempt_ = {};
      return slot;
    }
    backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kMaxBackoff);
    nextAttempt_ = std::chrono::steady_clock::now() + backoff_;
    slot->busy = false;
  }
  freed_.notify_one();
  return std::unexpected(connected.error());
}

void PgPool::release(Slot* slot) {
  {
    nostr::MutexLock lock(mu_);
    slot->busy = false;
  }
  freed_.notify_one();
}

nostr::Result<PgResult> PgPool::runOn(Slot& slot, const PgStatement& statement,
                                      const std::vector<PgParam>& params) {
  if (!slot.prepared.contains(statement.name)) {
    PgResult prepared(
        PQprepare(slot.conn, statement.name.c_str(), statement.sql.c_str(), 0, nullptr));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
      return std::unexpected(pgError("prepare " + statement.name, slot.conn));
    }
    slot.prepared.insert(statement.name);
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats(params.size(), 1);
  for (const PgParam& param : params) {
    values.push_back(param ? param->data() : nullptr);
    lengths.push_back(param ? static_cast<int>(param->size()) : 0);
  }
  PgResult result(PQexecPrepared(slot.conn, statement.name.c_str(), static_cast<int>(params.size()),
                                 values.data(), lengths.data(), formats.data(),
                                 /*resultFormat=*/1));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string message = oneLine(PQresultErrorMessage(result.get()));
    if (PQstatus(slot.conn) != CONNECTION_OK) {
      return std::unexpected(unavailable(statement.name + ": " + message));
    }
    return std::unexpected(nostr::Error::New(statement.name + ": " + message));
  }
  return result;
}

template <typename T, typename Work>
nostr::Result<T> PgPool::withRetry(const Work& work) {
  auto slot = acquire();
  if (!slot) return std::unexpected(slot.error());
  Slot& s = **slot;
  nostr::Result<T> result = work(s);
  if (!result && PQstatus(s.conn) != CONNECTION_OK) {
    // Cut since its last use (a server restart, say): once more on a new connection.
    disconnect(s);
    if (connect(s)) result = work(s);
    if (!result && s.conn != nullptr && PQstatus(s.conn) != CONNECTION_OK) disconnect(s);
  }
  release(&s);
  return result;
}

nostr::Result<PgResult> PgPool::Run(const PgStatement& statement,
                                    const std::vector<PgParam>& params) {
  return withRetry<PgResult>([&](Slot& slot) { return runOn(slot, statement, params); });
}

nostr::Status PgPool::batchOn(Slot& slot, const PgStatement& statement,
                              const std::vector<std::vector<PgParam>>& rows) {
  const PgStatement begin{"begin", "BEGIN"};
  const PgStatement commit{"commit", "COMMIT"};
  const PgStatement rollback{"rollback", "ROLLBACK"};
  if (auto begun = runOn(slot, begin, {}); !begun) return std::unexpected(begun.error());
  for (const auto& row : rows) {
    if (auto ran = runOn(slot, statement, row); !ran) {
      (void)runOn(slot, rollback, {});
      return std::unexpected(ran.error());
    }
  }
  if (auto committed = runOn(slot, commit, {}); !committed) {
    return std::unexpected(committed.error());
  }
  return {};
}

nostr::Status PgPool::RunBatch(const PgStatement& statement,
                               const std::vector<std::vector<PgParam>>& rows) {
  return withRetry<void>([&](Slot& slot) { return batchOn(slot, statement, rows); });
}

nostr::Status PgPool::RunScript(std::string_view sql) {
  const std::string text(sql);
  return withRetry<void>([&](Slot& slot) -> nostr::Status {
    PgResult result(PQexec(slot.conn, text.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      return std::unexpected(pgError("schema", slot.conn));
    }
    return {};
  });
}

}  // namespace bridge
