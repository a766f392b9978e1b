/*
 * Checks connection inserts, config text, label-key ownership and run paging against a store with
 * one tenant made afresh for each test. The tests go through the public store functions on a
 * tenant transaction, and read back through the same functions. One test commits, because its
 * later transactions have to see the first row; the others do all their work inside a single
 * transaction.
 */
#include "td-store/connection_admin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-store/connections.hpp"
#include "testing/store_fixture.hpp"
#include "testing/written_json.hpp"

namespace td::store {
namespace {

using testing::ok;

class ConnectionAdminStore : public testing::StoreTest {
 protected:
  // The store has to be open before a tenant can be made in it.
  void SetUp() override {
    open_store();
    tenant_a_ = make_tenant("a");
  }

  // Adds a vault connection with a fixed config and empty limits, so a test has to choose nothing
  // but the name. It leaves the commit to the test.
  ConnectionRecord insert(Tx& tx, std::string_view name) {
    return ok(insert_connection(tx, tenant_a_,
                                NewConnection{.id = Uuid::v7(),
                                              .name = std::string(name),
                                              .kind = ConnectionKind::vault,
                                              .config = boost::json::object{{"url", "https://v"}},
                                              .limits = boost::json::object()}));
  }

  Uuid tenant_a_;
};

TEST_F(ConnectionAdminStore, InsertsAndRefusesBadOrTakenNames) {
  auto tx = tenant(tenant_a_);
  auto row = insert(tx, "src");
  EXPECT_EQ(row.kind, ConnectionKind::vault);
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(ok(find_connection_by_name(tx, tenant_a_, "src"))->id, row.id);
  // Without this commit the transactions below would not see src as a settled row to collide with.
  ok(tx.commit());

  for (const char* name : {"src", "Bad"}) {
    // Each refused insert gets its own transaction, since Postgres rejects further statements in
    // one where a statement has failed.
    auto again = tenant(tenant_a_);
    // The kind is left at its default, inventory, while the stored src is a vault: the name is
    // taken in the tenant whatever the kind.
    auto refused = insert_connection(again, tenant_a_,
                                     NewConnection{.id = Uuid::v7(),
                                                   .name = name,
                                                   .config = boost::json::object(),
                                                   .limits = boost::json::object()});
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().constraint, std::string(name) == "src"
                                              ? "connection_tenant_id_name_key"
                                              : "connection_name_check");
  }
}

TEST_F(ConnectionAdminStore, AConfigIsServedAsItWasWrittenOrChanged) {
  auto tx = tenant(tenant_a_);
  int n = 0;
  for (const auto text : testing::kWrittenJsonTexts) {
    SCOPED_TRACE(text);
    const auto written = boost::json::parse(text);
    auto row = ok(insert_connection(tx, tenant_a_,
                                    NewConnection{.id = Uuid::v7(),
                                                  .name = "src-" + std::to_string(++n),
                                                  .kind = ConnectionKind::vault,
                                                  .config = written,
                                                  .limits = boost::json::object()}));
    // Compared as text, not as JSON values, because equal objects may differ in member order. The
    // first check covers the row returned by the insert, the second a separate read.
    EXPECT_EQ(core::to_json_text(row.config), text);
    EXPECT_EQ(core::to_json_text(ok(find_connection_by_id(tx, tenant_a_, row.id))->config), text);

    // Changed to the same members in another order: the new order is kept.
    boost::json::object turned;
    const auto& members = written.as_object();
    // Walks the members from last to first, stepping back before each read because end() is no
    // member. Members a, b become b, a.
    for (auto it = members.end(); it != members.begin();) {
      --it;
      turned.emplace(it->key(), it->value());
    }
    EXPECT_EQ(ok(update_connection(tx, tenant_a_, row.id, ConnectionUpdate{.config = turned})), 1);
    EXPECT_EQ(core::to_json_text(ok(find_connection_by_id(tx, tenant_a_, row.id))->config),
              core::to_json_text(turned));
    // Other changes leave it as it is.
    EXPECT_EQ(ok(update_connection(tx, tenant_a_, row.id, ConnectionUpdate{.enabled = false})), 1);
    EXPECT_EQ(core::to_json_text(ok(find_connection_by_id(tx, tenant_a_, row.id))->config),
              core::to_json_text(turned));
  }
}

TEST_F(ConnectionAdminStore, LabelKeysMoveBetweenConnections) {
  auto tx = tenant(tenant_a_);
  const auto one = insert(tx, "one").id;
  const auto two = insert(tx, "two").id;
  const std::vector<std::string> ab = {"a", "b"};
  ok(claim_label_keys(tx, tenant_a_, one, ab));
  // Replacing a, b by b, c drops a, keeps b and adds c.
  const std::vector<std::string> bc = {"b", "c"};
  // Connection one owns b itself, and its own keys do not count as owned elsewhere.
  EXPECT_EQ(ok(find_label_key_owned_elsewhere(tx, tenant_a_, one, bc)), std::nullopt);
  EXPECT_EQ(ok(release_label_keys_except(tx, tenant_a_, one, bc)), std::vector<std::string>{"a"});
  // b is still owned from the first claim, so this call adds c and passes over b.
  ok(claim_label_keys(tx, tenant_a_, one, bc));
  EXPECT_EQ(ok(list_connection_label_keys(tx, tenant_a_, one)), bc);

  // Here a is free after the release, while b and c belong to connection one. The list is out of
  // order on purpose: the answer is b, the first in text order, not c, the first in the list.
  const std::vector<std::string> wanted = {"a", "c", "b"};
  EXPECT_EQ(ok(find_label_key_owned_elsewhere(tx, tenant_a_, two, wanted)), "b");
  // An empty list releases everything.
  EXPECT_EQ(ok(release_label_keys_except(tx, tenant_a_, one, {})), bc);
  EXPECT_EQ(ok(list_connection_label_keys(tx, tenant_a_, one)), std::vector<std::string>{});
}

TEST_F(ConnectionAdminStore, RunsBeforeACursorNewestFirst) {
  auto tx = tenant(tenant_a_);
  const auto id = insert(tx, "src").id;
  std::vector<Uuid> runs;
  // The ids are collected in the order of insertion, so runs[3] is the newest.
  for (int i = 0; i < 4; ++i)
    runs.push_back(
        ok(insert_connection_run(
               tx, tenant_a_,
               NewConnectionRun{.connection_id = id, .trigger = "manual", .state = "applied"}))
            .id);
  auto ids = [](const std::vector<ConnectionRunRecord>& rows) {
    std::vector<Uuid> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  };
  EXPECT_EQ(ids(ok(list_connection_runs_before(tx, tenant_a_, id, std::nullopt, 3))),
            (std::vector<Uuid>{runs[3], runs[2], runs[1]}));
  // The cursor runs[1] is not part of its own page, and fewer rows than the limit come back at the
  // end.
  EXPECT_EQ(ids(ok(list_connection_runs_before(tx, tenant_a_, id, runs[1], 3))),
            std::vector<Uuid>{runs[0]});
}

}  // namespace
}  // namespace td::store
