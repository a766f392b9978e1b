// Creates the migrated template database of the test cluster: owned by
// td_app and migrated by td_app with the real runner, as the server does.
// Test databases are cloned from it (fresh_database(migrated_template)).
//
// Run by the CTest fixture "postgres" after the cluster has started.

#include <cstdio>
#include <string>

#include "td-store/pg/migrate.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "testing/pg_fixture.hpp"

namespace {

td::store::Connection open(const std::string& conninfo) {
  auto options = td::store::parse_connect_options(conninfo);
  if (!options) {
    std::fprintf(stderr, "make_test_template: %s\n", options.error().message.c_str());
    std::exit(1);
  }
  auto conn = td::store::Connection::open(*options);
  if (!conn) {
    std::fprintf(stderr, "make_test_template: %s\n", conn.error().message.c_str());
    std::exit(1);
  }
  return std::move(*conn);
}

void must(const td::store::StoreResult<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "make_test_template: %s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const std::string name(td::testing::migrated_template);
  {
    auto admin = open(td::testing::conninfo("postgres", "td_admin"));
    auto exists = admin.query_value<bool>(
        "SELECT EXISTS (SELECT 1 FROM pg_database WHERE datname = $1)", name);
    if (!exists) {
      std::fprintf(stderr, "make_test_template: %s\n", exists.error().message.c_str());
      return 1;
    }
    if (*exists) {
      must(admin.run_script("ALTER DATABASE " + name + " WITH IS_TEMPLATE false"), "unmark");
      must(admin.run_script("DROP DATABASE " + name + " WITH (FORCE)"), "drop");
    }
    must(admin.run_script("CREATE DATABASE " + name + " OWNER td_app TEMPLATE template0"),
         "create");
  }
  {
    auto app = open(td::testing::conninfo(name, "td_app"));
    auto applied = td::store::run_migrations(app);
    if (!applied) {
      std::fprintf(stderr, "make_test_template: %s\n", applied.error().message.c_str());
      return 1;
    }
    std::string versions;
    for (auto v : *applied) versions += " " + std::to_string(v);
    std::printf("%s migrated:%s\n", name.c_str(), versions.c_str());
  }
  {
    // No session may linger on a template while it is cloned.
    auto admin = open(td::testing::conninfo("postgres", "td_admin"));
    must(admin.run_script("ALTER DATABASE " + name +
                          " WITH IS_TEMPLATE true ALLOW_CONNECTIONS false"),
         "mark");
  }
  return 0;
}
