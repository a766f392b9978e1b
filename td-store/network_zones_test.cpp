/*
 * Checks zones and the labels they give to hosts: the tests create hosts whose first agent has a
 * chosen address, insert or delete zones, call reapply_zone_labels and read the effective labels
 * back. Others cover one zone per network and tenant, the key and value counts of a host query,
 * and the key order of served labels. Only the uniqueness test commits, because its second insert
 * runs in a new transaction.
 */
#include "td-store/network_zones.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-store/inventory.hpp"
#include "testing/store_agents.hpp"

namespace td::store {
namespace {

using td::testing::ok;
using td::testing::StoreAgentsTest;
using td::testing::tenant_a;
using td::testing::tenant_b;

// Helpers that give a host an address and read back one of its labels; agents are inserted and
// hosts looked up under tenant_a.
class Zones : public StoreAgentsTest {
 protected:
  // The result is dereferenced unchecked, so the text must be a valid address or network.
  InetAddress net(std::string_view text) { return *InetAddress::parse(text); }

  // A host whose first agent reported from `address` (none: no address).
  HostRecord host_at(Tx& t, std::string_view name, std::optional<std::string_view> address) {
    auto h = host(t, name);
    NewAgentInstance n;
    n.host_id = h.id;
    n.kind = core::AgentKind::vector;
    n.external_id = std::string(name) + "-vector";
    // Without an address the field is left as it is, and the host then falls in no zone.
    if (address) n.last_source_ip = net(*address);
    ok(insert_agent_instance(t, tenant_a, n));
    return h;
  }

  std::string label(Tx& t, const Uuid& host_id, std::string_view key) {
    auto h = ok(find_host_by_id(t, tenant_a, host_id));
    const auto* v = h->labels.as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : "<none>";
  }
};

TEST_F(Zones, TheMostSpecificZoneWinsAndDeletingFallsBack) {
  auto t = tx();
  auto inner = host_at(t, "inner", "10.1.2.3");
  auto outer = host_at(t, "outer", "10.2.0.1");
  auto elsewhere = host_at(t, "elsewhere", "192.168.1.1");
  auto silent = host_at(t, "silent", std::nullopt);

  auto wide = ok(insert_network_zone(t, tenant_a, Uuid::v7(), net("10.0.0.0/8"), {{"dc", "a"}}));
  EXPECT_EQ(ok(reapply_zone_labels(t, tenant_a, wide.cidr)), 2);
  auto narrow = ok(insert_network_zone(t, tenant_a, Uuid::v7(), net("10.1.0.0/16"), {{"dc", "b"}}));
  EXPECT_EQ(narrow.cidr, net("10.1.0.0/16"));
  EXPECT_EQ(ok(reapply_zone_labels(t, tenant_a, narrow.cidr)), 1);
  EXPECT_EQ(label(t, inner.id, "dc"), "b");
  EXPECT_EQ(label(t, outer.id, "dc"), "a");
  EXPECT_EQ(label(t, elsewhere.id, "dc"), "<none>");
  EXPECT_EQ(label(t, silent.id, "dc"), "<none>");

  // Listed by network: the /8 before the /16 it contains.
  auto zones = ok(list_network_zones(t, tenant_a));
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0].id, wide.id);

  EXPECT_TRUE(ok(delete_network_zone(t, tenant_a, narrow.id)));
  EXPECT_FALSE(ok(delete_network_zone(t, tenant_a, narrow.id)));
  // The zone is gone, but its network still selects `inner`, which falls back to the /8.
  EXPECT_EQ(ok(reapply_zone_labels(t, tenant_a, narrow.cidr)), 1);
  EXPECT_EQ(label(t, inner.id, "dc"), "a");
  ok(delete_network_zone(t, tenant_a, wide.id));
  // No zone is left, so both hosts lose dc and both count as changed.
  EXPECT_EQ(ok(reapply_zone_labels(t, tenant_a, wide.cidr)), 2);
  EXPECT_EQ(label(t, inner.id, "dc"), "<none>");
}

TEST_F(Zones, OnlyTheEarliestAgentsAddressCountsAndManualLabelsStay) {
  auto t = tx();
  // The first agent has no address; a later one reports from inside.
  auto h = host_at(t, "quiet-first", std::nullopt);
  NewAgentInstance later;
  later.host_id = h.id;
  later.kind = core::AgentKind::telegraf;
  later.external_id = "later";
  later.last_source_ip = net("10.9.9.9");
  ok(insert_agent_instance(t, tenant_a, later));

  auto manual = host_at(t, "manual", "10.3.0.1");
  ok(patch_host_labels(t, tenant_a, manual.id, "manual", {{"dc", "mine"}}, {}));

  auto zone = ok(insert_network_zone(t, tenant_a, Uuid::v7(), net("10.0.0.0/8"), {{"dc", "z"}}));
  // The manual host's zone row changes under its manual label: not counted.
  EXPECT_EQ(ok(reapply_zone_labels(t, tenant_a, zone.cidr)), 0);
  EXPECT_EQ(label(t, h.id, "dc"), "<none>");
  EXPECT_EQ(label(t, manual.id, "dc"), "mine");
  // The zone label was stored all the same: dc has one row per source, and the manual one wins in
  // the effective labels.
  auto rows = ok(list_host_label_sources(t, tenant_a, manual.id));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].source, "manual");
  EXPECT_EQ(rows[1].source, "zone");
}

TEST_F(Zones, ANetworkIsOneZonePerTenant) {
  {
    auto t = tx();
    ok(insert_network_zone(t, tenant_a, Uuid::v7(), net("10.1.0.0/16"), {}));
    // The row has to be committed for the insert in the next transaction to collide with it.
    ok(t.commit());
  }
  {
    // PostgreSQL aborts a transaction when a statement fails, so the refused insert is the last
    // statement here and tenant_b gets a transaction of its own.
    auto t = tx();
    auto again = insert_network_zone(t, tenant_a, Uuid::v7(), net("10.1.0.0/16"), {});
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("network_zone_tenant_id_cidr_key"), std::string::npos)
        << again.error().message;
  }
  // The constraint covers the tenant as well as the network, so the same /16 is accepted for
  // another tenant, whose list shows only its own zone.
  auto other = tx(tenant_b);
  ok(insert_network_zone(other, tenant_b, Uuid::v7(), net("10.1.0.0/16"), {}));
  EXPECT_EQ(ok(list_network_zones(other, tenant_b)).size(), 1u);
}

TEST_F(Zones, LabelKeysAndValuesCountTheHostsAQueryKeeps) {
  auto t = tx();
  auto a = host(t, "a");
  auto b = host(t, "b");
  auto c = host(t, "c");
  ok(patch_host_labels(t, tenant_a, a.id, "manual", {{"stage", "prod"}}, {}));
  ok(patch_host_labels(t, tenant_a, b.id, "manual", {{"stage", "Prod"}}, {}));
  ok(patch_host_labels(t, tenant_a, c.id, "manual", {{"stage", "prod"}, {"tier", "web"}}, {}));

  HostQuery all;
  all.where("h.tenant_id = {}", tenant_a);
  auto keys = ok(count_label_keys(t, all));
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (auto& k : keys) got.emplace_back(k.text, k.hosts);
  // The three host.* keys are on every host beside its manual labels. The key count ignores the
  // value, so stage counts all three hosts, while tier counts only c.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"host.availability", 3},
                                                                    {"host.kind", 3},
                                                                    {"host.name", 3},
                                                                    {"stage", 3},
                                                                    {"tier", 1}}));
  auto values = ok(count_label_values(t, all, "stage"));
  // Values are compared by exact text: Prod (b) and prod (a and c) are two entries, with the
  // capital letter first.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].text, "Prod");
  EXPECT_EQ(values[0].hosts, 1);
  EXPECT_EQ(values[1].text, "prod");
  EXPECT_EQ(values[1].hosts, 2);

  // A copy, so that `all` stays unrestricted for the calls below. Without c, prod drops from two
  // hosts to one and still sits at index 1, after Prod.
  HostQuery some = all;
  some.where("h.name <> {}", std::string("c"));
  EXPECT_EQ(ok(count_label_values(t, some, "stage"))[1].hosts, 1);
  EXPECT_TRUE(ok(count_label_values(t, all, "absent")).empty());
  EXPECT_EQ(ok(list_host_ids(t, some)).size(), 2u);
}

// Label maps are served in key order, bytewise, by every read that answers
// show: the store's jsonb puts shorter keys first.
TEST_F(Zones, LabelsAreReadInKeyOrder) {
  auto t = tx();
  auto h = host_at(t, "db-1", "10.9.0.1");
  // The keys differ in length on purpose: jsonb would keep them as b, zz, a.long.key, so a read
  // that does not reorder them fails the comparison.
  ok(replace_host_labels(t, tenant_a, h.id, "manual",
                         {{"zz", "1"}, {"a.long.key", "2"}, {"b", "3"}}));
  auto zone = ok(insert_network_zone(t, tenant_a, Uuid::v7(), net("10.9.0.0/16"),
                                     {{"zone", "z"}, {"dc", "d"}, {"datacenter.row", "r"}}));
  EXPECT_EQ(ok(reapply_zone_labels(t, tenant_a, zone.cidr)), 1);

  // Manual, zone and host.* labels are merged into one bytewise order; datacenter.row precedes dc
  // because a sorts before c in the second place.
  const std::string host_labels =
      R"({"a.long.key":"2","b":"3","datacenter.row":"r","dc":"d","host.availability":"always_on",)"
      R"("host.kind":"server","host.name":"db-1","zone":"z","zz":"1"})";
  const std::string zone_labels = R"({"datacenter.row":"r","dc":"d","zone":"z"})";
  auto sort = resolve_host_sort_column(std::nullopt);
  ASSERT_TRUE(sort);
  HostQuery q;
  q.where("h.tenant_id = {}", tenant_a);
  // Each read is wrapped in a function so that one loop can compare them all. `expected` is a
  // reference, so the two strings above must outlive the table.
  const struct {
    const char* read;
    std::function<boost::json::value()> labels;
    const std::string& expected;
  } cases[] = {
      {"find_host_by_id", [&] { return ok(find_host_by_id(t, tenant_a, h.id))->labels; },
       host_labels},
      {"list_hosts", [&] { return ok(list_hosts(t, tenant_a)).at(0).labels; }, host_labels},
      {"list_host_page", [&] { return ok(list_host_page(t, q, *sort, 10)).at(0).labels; },
       host_labels},
      {"insert_network_zone", [&] { return zone.labels; }, zone_labels},
      {"find_network_zone", [&] { return ok(find_network_zone(t, tenant_a, zone.id))->labels; },
       zone_labels},
      {"list_network_zones", [&] { return ok(list_network_zones(t, tenant_a)).at(0).labels; },
       zone_labels},
  };
  for (const auto& c : cases) {
    // Adds the name of the read to a failure, as the check is the same line for each.
    SCOPED_TRACE(c.read);
    EXPECT_EQ(core::to_json_text(c.labels()), c.expected);
  }
  // Anything but an object is left as it is.
  EXPECT_EQ(labels_in_key_order(boost::json::value(nullptr)), boost::json::value(nullptr));
  EXPECT_EQ(core::to_json_text(labels_in_key_order(boost::json::parse("[2,1]"))), "[2,1]");
}

}  // namespace
}  // namespace td::store
