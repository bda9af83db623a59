#pragma once
// The PostgreSQL backend of the KeyValueStore (see key_value_store.h for the contract), chosen
// by REGISTRY_URL: every space is a table (the registry is "feeds", with each value the exact
// Entity text), reached through a small pool of connections with prepared statements; the
// schema is created and migrated at open.
//
// Registry lookups go through an in-process LookupCache. A registration commits and announces
// its key on the channel "tavrin_registry" in the same statement (NOTIFY is delivered at
// commit), and every instance's listener drops that key from its cache; a listener that lost
// its connection clears the cache once it is listening again. While the server is out of
// reach, cached lookups go on, others fail, and writes fail with ErrStorageUnavailable.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/state/key_value_store.h"
#include "nostr/clock.h"

namespace bridge {

struct PostgresOptions {
  std::string url;  // postgresql://user:password@host:port/database?...
  size_t connections = 4;
  size_t cacheEntries = 1'000'000;
  // How long a lookup that found no record is believed.
  std::chrono::milliseconds absentLifetime = std::chrono::seconds(5);
  const nostr::Clock* clock = &nostr::SystemClock::Instance();
  // Where the listener reports losing and regaining its connection.
  std::function<void(std::string_view message)> log = [](std::string_view) {};
  // Told when the listener is listening and when it is not (PgListener::Callbacks).
  std::function<void(bool listening)> listening = [](bool) {};
};

// Connects, migrates the schema, checks that each connection has a session of its own
// (session_pooling.h) and starts the listener. Fails (with the server's text, which never holds
// the password) when the server cannot be reached (ErrStorageUnavailable, nothing left open),
// the schema cannot be brought up to date or sessions are shared.
nostr::Result<std::unique_ptr<KeyValueStore>> openPostgresStore(PostgresOptions options);

// Checks the form of a REGISTRY_URL without connecting: a postgresql:// or postgres:// URL that
// libpq accepts. The error text never repeats the URL, which may hold a password.
nostr::Status checkRegistryUrl(std::string_view url);

// A REGISTRY_URL that passed checkRegistryUrl, for the log: its user, host, port and database,
// never its password or other parameters.
std::string redactRegistryUrl(std::string_view url);

}  // namespace bridge
