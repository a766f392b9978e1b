#pragma once
// Access to the throwaway PostgreSQL cluster that the CTest fixture
// "postgres" starts for a test run (testing/pg-cluster).
//
// Each test that needs a database asks for a fresh one. It is owned by the
// ordinary role `td_app`, which is what the code under test connects as: a
// superuser would bypass row-level security.

#include <string>
#include <string_view>

namespace td::testing {

// Directory of the cluster (socket in <dir>/sock). TD_TEST_PG_DIR overrides
// the build's default.
std::string cluster_dir();

// libpq connection string for `role` on `database` of the test cluster.
std::string conninfo(std::string_view database, std::string_view role);

struct TestDatabase {
  std::string name;
  std::string app_conninfo;    // as td_app (no superuser, no BYPASSRLS)
  std::string admin_conninfo;  // as td_admin (superuser; for set-up only)
};

// The template database migrated with the compiled migrations (by td_app,
// which owns it) when the test run starts.
inline constexpr std::string_view migrated_template = "td_template";

// Creates a new uniquely named database, owned by td_app, cloned from
// `template_name`. Aborts the test (gtest fatal failure) when the cluster
// cannot be reached. Databases are left to die with the cluster.
TestDatabase fresh_database(std::string_view template_name = "template0");

// A fresh database with the whole schema: a clone of migrated_template.
inline TestDatabase migrated_database() { return fresh_database(migrated_template); }

// Runs one or more SQL statements as td_admin on `database`; throws
// std::runtime_error with PostgreSQL's message when one fails.
void admin_exec(std::string_view database, std::string_view sql);

}  // namespace td::testing
