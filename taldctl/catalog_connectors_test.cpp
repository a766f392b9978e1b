// The catalog and connector commands with taldctl against the real
// `taldrin serve`: a connector written to the store is listed and then
// forgotten by its name, an unknown name is refused before any delete, and
// a catalog without bundles says so instead of guessing a version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "testing/store_pool.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;

// Each test starts with a running server and a logged-in client. The two helpers go straight to
// the server's database, so a test can set up and check rows without relying on the commands it is
// testing.
class CatalogConnectorRoad : public ClientProgramTest {
 protected:
  void SetUp() override {
    ClientProgramTest::SetUp();
    // A fatal failure inside the helper returns from the helper alone; the macro carries it up, so
    // the login below never runs without a server URL and token.
    ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
    ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  }

  // Gives the new row's id as text, or "" after a recorded failure, so callers check for empty.
  // The tenant acme must exist: without it the SELECT yields no row to insert.
  std::string add_connector(std::string_view cluster, std::string_view ns) {
    auto pool = open_store_pool(*db_);
    const std::string query =
        "INSERT INTO connector (id, tenant_id, cluster, namespace) SELECT gen_random_uuid(), id, '" +
        std::string(cluster) + "', '" + std::string(ns) +
        "' FROM tenant WHERE slug = 'acme' RETURNING id::text";
    auto id = store::transact(pool, store::TxScope::platform(),
                              [&](store::Tx& tx) { return tx.query_value<std::string>(query); });
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : "";
  }

  // Gives -1 when the query fails, a value no row count can equal, so the caller's comparison
  // fails too.
  std::int64_t count(std::string_view query) {
    auto pool = open_store_pool(*db_);
    auto n = store::transact(pool, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<std::int64_t>(query); });
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }
};

TEST_F(CatalogConnectorRoad, ConnectorsAreListedAndForgottenByName) {
  const auto empty = taldctl({"connector", "list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "NAME  ONLINE  VERSION  ASSURANCE  INSTANCES  LAST SEEN\n");

  const std::string id = add_connector("prod", "agents");
  ASSERT_FALSE(id.empty());
  const auto listed = taldctl({"connector", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The newline ties the name to the start of a row below the header; the two blanks end the cell,
  // so a longer name would not match.
  EXPECT_THAT(listed.out, HasSubstr("\nprod/agents  "));

  const auto shown = taldctl({"-o", "json", "connector", "show", "prod/agents"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(boost::json::parse(shown.out).at("id"), id.c_str());

  const auto unknown = taldctl({"connector", "forget", "prod/other"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "error: no connector prod/other\n");
  // The row is still there: the refused name deleted nothing.
  EXPECT_EQ(count("SELECT count(*) FROM connector"), 1);

  const auto forgot = taldctl({"connector", "forget", "prod/agents"});
  ASSERT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "forgot prod/agents\n");
  EXPECT_EQ(count("SELECT count(*) FROM connector"), 0);

  // Asks by id this time: status 1 for a connector that is gone, where the unknown name above gave
  // 2.
  const auto gone = taldctl({"connector", "show", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
}

TEST_F(CatalogConnectorRoad, ACatalogWithoutBundlesNamesTheKind) {
  const auto show = taldctl({"catalog", "show", "telegraf", "inputs.cpu"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.err, "error: no catalog bundle for telegraf\n");
  const auto search = taldctl({"catalog", "search", "cpu", "--kind", "vector"});
  EXPECT_EQ(search.status, 1);
  EXPECT_EQ(search.err, "error: no catalog bundle for vector\n");
  const auto no_dot = taldctl({"catalog", "show", "telegraf", "cpu"});
  // Status 2, although telegraf has no bundle either: the argument's form is judged before the
  // missing bundle is reported.
  EXPECT_EQ(no_dot.status, 2);
  EXPECT_THAT(no_dot.err, HasSubstr("expected SECTION.PLUGIN, e.g. inputs.cpu"));

  const auto unknown_version =
      taldctl({"catalog", "show", "telegraf", "inputs.cpu", "--version", "1.0.0"});
  // Naming a version does not get around the empty catalog: the command still fails and prints
  // nothing on standard output.
  EXPECT_EQ(unknown_version.status, 1);
  EXPECT_EQ(unknown_version.out, "");
}

}  // namespace
}  // namespace td::taldctl
