/*
 * Checks the fixture against a real PostgreSQL server: who owns a fresh database, that a table
 * made in one is absent from another, and that a stopped cluster comes back with its data. The
 * first two tests use the cluster of the run. The last starts its own and points TD_TEST_PG_DIR at
 * it, so that admin_exec connects there.
 */
#include "testing/pg_fixture.hpp"

#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace td::testing {
namespace {

TEST(PgFixture, FreshDatabaseIsOwnedByAnOrdinaryRole) {
  auto db = fresh_database();
  PGconn* c = PQconnectdb(db.app_conninfo.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  // Role and database names are unique, so the join gives one row. Booleans arrive as text, false
  // as "f".
  PGresult* r = PQexec(c,
                       "SELECT current_user, rolsuper, rolbypassrls, "
                       "pg_catalog.pg_get_userbyid(d.datdba) "
                       "FROM pg_roles, pg_database d "
                       "WHERE rolname = current_user AND d.datname = current_database()");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "td_app");
  EXPECT_STREQ(PQgetvalue(r, 0, 1), "f");
  EXPECT_STREQ(PQgetvalue(r, 0, 2), "f");
  EXPECT_STREQ(PQgetvalue(r, 0, 3), "td_app");
  PQclear(r);
  PQfinish(c);
}

TEST(PgFixture, DatabasesAreSeparate) {
  auto a = fresh_database();
  auto b = fresh_database();
  EXPECT_NE(a.name, b.name);
  admin_exec(a.name, "CREATE TABLE only_in_a (x int)");
  EXPECT_THROW(admin_exec(b.name, "SELECT * FROM only_in_a"), std::runtime_error);
}

// A cluster whose server stopped during the run is started again at the
// next connection, with its databases. A cluster of its own here, so that
// the tests beside this one keep theirs.
TEST(PgFixture, AClusterWhoseServerStoppedIsStartedAgain) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("td-pg-revive-" + std::to_string(::getpid()));
  const std::string script = TD_PG_CLUSTER_SCRIPT;
  const auto run = [](const std::string& command) { return std::system(command.c_str()); };
  // Declared before the start, so the cluster is also stopped when an ASSERT returns early.
  struct Stop {
    std::string command;
    ~Stop() {
      ::unsetenv("TD_TEST_PG_DIR");
      EXPECT_EQ(std::system(command.c_str()), 0);
    }
  } stop{"'" + script + "' stop '" + dir.string() + "'"};
  ASSERT_EQ(run("'" + script + "' start '" + dir.string() + "' >/dev/null"), 0);
  ::setenv("TD_TEST_PG_DIR", dir.c_str(), 1);
  admin_exec("postgres", "CREATE DATABASE kept");
  // pg_ctl refuses to run as root, hence the change of user.
  const std::string as_pg = ::geteuid() == 0 ? "runuser -u taldrin-pg -- " : "";
  // -w waits for the shutdown to finish, so the next connection meets a stopped server.
  ASSERT_EQ(run(as_pg + "/usr/lib/postgresql/15/bin/pg_ctl -D '" + dir.string() +
                "/data' -m fast -w stop >/dev/null"),
            0);
  // A newly initialised cluster would have no database "kept", so this also shows that the data
  // survived.
  EXPECT_NO_THROW(admin_exec("kept", "SELECT 1"));
}

}  // namespace
}  // namespace td::testing
