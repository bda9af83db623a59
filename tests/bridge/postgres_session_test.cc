// A PostgreSQL session's settings go as SET statements after connecting, never in the start-up
// packet, leaving what the URL's options set; where TAVRIN_TEST_REGISTRY_URL names a server
// (the cluster test, directly and through PgBouncer), the settings are in force on the session.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/postgres/postgres_pool.h"

namespace bridge {
namespace {

TEST(SessionSettings, OursUnlessTheOptionsSetThem) {
  const std::string both = "SET statement_timeout = 10000; SET client_min_messages = warning";
  const std::string timeoutOnly = "SET statement_timeout = 10000";
  const std::string messagesOnly = "SET client_min_messages = warning";
  const std::pair<const char*, std::string> cases[] = {
      {"", both},
      {"   ", both},
      {"-c search_path=elsewhere", both},
      {"-c statement_timeout=500", messagesOnly},
      {"-cstatement_timeout=500", messagesOnly},
      {"--statement-timeout=500", messagesOnly},
      {"-c Statement_Timeout=1s", messagesOnly},
      {"-c client_min_messages=notice", timeoutOnly},
      {"-c statement_timeout=0 -c client_min_messages=error", ""},
      {"--client_min_messages=log\t-cstatement_timeout=1", ""},
      // A value that merely mentions a name sets nothing.
      {"-c application_name=statement_timeout", both},
      {"-c", both},
  };
  for (const auto& [options, expected] : cases) {
    EXPECT_EQ(pgSessionSettings(options), expected) << '"' << options << '"';
  }
}

std::string show(PGconn* conn, const char* name) {
  PgResult result(PQexec(conn, (std::string("SHOW ") + name).c_str()));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return "error";
  return PQgetvalue(result.get(), 0, 0);
}

std::string withOptions(const std::string& url, const std::string& options) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=" + options;
}

TEST(SessionSettings, AreInForceOnTheSession) {
  const char* url = std::getenv("TAVRIN_TEST_REGISTRY_URL");
  if (url == nullptr)
    GTEST_SKIP() << "TAVRIN_TEST_REGISTRY_URL is not set (the cluster test sets it)";
  auto conn = pgConnect(url);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(show(*conn, "statement_timeout"), "10s");
  EXPECT_EQ(show(*conn, "client_min_messages"), "warning");
  PgResult slow(PQexec(*conn, "SET statement_timeout = 50; SELECT pg_sleep(5)"));
  EXPECT_EQ(PQresultStatus(slow.get()), PGRES_FATAL_ERROR);
  PQfinish(*conn);
  // Through a pooler that passes no start-up options the URL's own cannot be tested.
  if (std::getenv("TAVRIN_TEST_POOLER") != nullptr) return;
  auto own = pgConnect(withOptions(url, "-cstatement_timeout%3D1500"));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(show(*own, "statement_timeout"), "1500ms");
  EXPECT_EQ(show(*own, "client_min_messages"), "warning");
  PQfinish(*own);
}

}  // namespace
}  // namespace bridge
