#include "testing/pg_fixture.hpp"

#include <libpq-fe.h>

#include <gtest/gtest.h>

namespace td::testing {
namespace {

TEST(PgFixture, FreshDatabaseIsOwnedByAnOrdinaryRole) {
  auto db = fresh_database();
  PGconn* c = PQconnectdb(db.app_conninfo.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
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

}  // namespace
}  // namespace td::testing
