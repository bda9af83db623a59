#include "bridge/postgres_listener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bridge/postgres_pool.h"

namespace bridge {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff(100);
constexpr std::chrono::milliseconds kMaxBackoff(5000);
// How often the thread looks at its stop token while the channel is quiet.
constexpr int kPollMillis = 100;

// Sleeps for `delay` or until stop is requested.
void pause(std::stop_token stop, std::chrono::milliseconds delay) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, delay, [] { return false; });
}

}  // namespace

PgListener::PgListener(std::string conninfo, std::string channel, Callbacks callbacks)
    : conninfo_(std::move(conninfo)),
      channel_(std::move(channel)),
      callbacks_(std::move(callbacks)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

PgListener::~PgListener() {
  thread_.request_stop();
  thread_.join();
}

void PgListener::run(std::stop_token stop) {
  std::chrono::milliseconds backoff(0);
  bool first = true;
  while (!stop.stop_requested()) {
    if (backoff.count() > 0) pause(stop, backoff);
    if (stop.stop_requested()) return;
    auto conn = pgConnect(conninfo_);
    if (conn) {
      PgResult listened(PQexec(*conn, ("LISTEN " + channel_).c_str()));
      if (PQresultStatus(listened.get()) != PGRES_COMMAND_OK) {
        callbacks_.log("registry listener: " + pgError("listen", *conn).message());
        PQfinish(*conn);
        conn = std::unexpected(nostr::Error::New("listen failed"));
      }
    } else if (backoff.count() == 0) {
      callbacks_.log("registry listener: " + conn.error().message());
    }
    if (!conn) {
      backoff = std::clamp(backoff * 2, kFirstBackoff, kMaxBackoff);
      continue;
    }
    if (!first) {
      callbacks_.log("registry listener: listening again");
      callbacks_.resync();
    }
    first = false;
    backoff = std::chrono::milliseconds(0);
    PGconn* c = *conn;
    while (!stop.stop_requested()) {
      pollfd fd{PQsocket(c), POLLIN, 0};
      if (::poll(&fd, 1, kPollMillis) < 0 && errno != EINTR) break;
      if (PQconsumeInput(c) == 0) break;
      while (PGnotify* note = PQnotifies(c)) {
        callbacks_.notified(note->extra);
        PQfreemem(note);
      }
    }
    if (!stop.stop_requested()) {
      callbacks_.log("registry listener: connection lost, reconnecting");
      backoff = kFirstBackoff;
    }
    PQfinish(c);
  }
}

}  // namespace bridge
