#pragma once
// Listens on a PostgreSQL notification channel on a connection of its own, in a thread of its
// own, and hands each notification's payload to a callback. When the connection is lost it
// reconnects with a back-off (doubling from 100 ms to 5 s) and, once listening again, calls
// `resync`: notifications sent meanwhile are gone, so what was learnt from them must be
// refreshed. The callbacks run on the listener's thread.

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "nostr/error.h"

namespace bridge {

class PgListener {
 public:
  struct Callbacks {
    std::function<void(std::string_view payload)> notified;
    std::function<void()> resync;
    std::function<void(std::string_view message)> log;
    // How the log names this listener.
    std::string name = "registry listener";
    // Told when the listener starts listening (again) and when its connection is lost or it
    // stops, for the instance's readiness.
    std::function<void(bool listening)> listening = [](bool) {};
  };
  // Connects and listens before it returns, so no notification committed after it returned is
  // missed; fails when the server cannot be reached. `channel` is a fixed identifier of ours,
  // never outside input.
  static nostr::Result<std::unique_ptr<PgListener>> Start(std::string conninfo, std::string channel,
                                                          Callbacks callbacks);
  // Stops and joins the thread.
  ~PgListener();
  PgListener(const PgListener&) = delete;
  PgListener& operator=(const PgListener&) = delete;

 private:
  PgListener(std::string conninfo, std::string channel, Callbacks callbacks, PGconn* conn);
  void run(std::stop_token stop, PGconn* conn);

  const std::string conninfo_;
  const std::string channel_;
  const Callbacks callbacks_;
  std::jthread thread_;
};

}  // namespace bridge
