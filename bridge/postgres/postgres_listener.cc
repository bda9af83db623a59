#include "bridge/postgres/postgres_listener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bridge/postgres/postgres_pool.h"
#include "nostr/thread_annotations.h"

namespace bridge {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff(100);
constexpr std::chrono::milliseconds kMaxBackoff(5000);
// How often the thread looks at its stop token while the channel is quiet.
constexpr int kPollMillis = 100;

// Sleeps for `delay` or until stop is requested.
void pause(std::stop_token stop, std::chrono::milliseconds delay) {
  nostr::Mutex mu;
  std::condition_variable_any wake;
  nostr::MutexLock lock(mu);
  wake.wait_for(mu, stop, delay, [] { return false; });
}

// A connection that listens on `channel`.
nostr::Result<PGconn*> listenOn(const std::string& conninfo, const std::string& channel) {
  auto conn = pgConnect(conninfo);
  if (!conn) return conn;
  PgResult listened(PQexec(*conn, ("LISTEN " + channel).c_str()));
  if (PQresultStatus(listened.get()) != PGRES_COMMAND_OK) {
    nostr::Error error = pgError("listen", *conn);
    PQfinish(*conn);
    return std::unexpected(error);
  }
  return conn;
}

}  // namespace

nostr::Result<std::unique_ptr<PgListener>> PgListener::Start(std::string conninfo,
                                                             std::string channel,
                                                             Callbacks callbacks) {
  auto conn = listenOn(conninfo, channel);
  if (!conn) return std::unexpected(conn.error());
  return std::unique_ptr<PgListener>(
      new PgListener(std::move(conninfo), std::move(channel), std::move(callbacks), *conn));
}

PgListener::PgListener(std::string conninfo, std::string channel, Callbacks callbacks, PGconn* conn)
    : conninfo_(std::move(conninfo)),
      channel_(std::move(channel)),
      callbacks_(std::move(callbacks)),
      thread_([this, conn](std::stop_token stop) { run(stop, conn); }) {}

PgListener::~PgListener() {
  thread_.request_stop();
  thread_.join();
}

void PgListener::run(std::stop_token stop, PGconn* conn) {
  std::chrono::milliseconds backoff(0);
  callbacks_.listening(true);
  while (!stop.stop_requested()) {
    if (conn == nullptr) {
      pause(stop, backoff);
      if (stop.stop_requested()) return;
      auto again = listenOn(conninfo_, channel_);
      if (!again) {
        backoff = std::clamp(backoff * 2, kFirstBackoff, kMaxBackoff);
        continue;
      }
      conn = *again;
      backoff = std::chrono::milliseconds(0);
      callbacks_.listening(true);
      callbacks_.log(callbacks_.name + ": listening again");
      callbacks_.resync();
    }
    pollfd fd{PQsocket(conn), POLLIN, 0};
    const bool alive =
        (::poll(&fd, 1, kPollMillis) >= 0 || errno == EINTR) && PQconsumeInput(conn) != 0;
    while (PGnotify* note = PQnotifies(conn)) {
      callbacks_.notified(note->extra);
      PQfreemem(note);
    }
    if (!alive) {
      callbacks_.listening(false);
      callbacks_.log(callbacks_.name + ": connection lost, reconnecting");
      PQfinish(conn);
      conn = nullptr;
      backoff = kFirstBackoff;
    }
  }
  if (conn != nullptr) PQfinish(conn);
  callbacks_.listening(false);
}

}  // namespace bridge
