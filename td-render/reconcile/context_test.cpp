/*
 * Checks how agents are joined with their tokens and connectors, first in memory and then against
 * a database. One table of facts documents serves two tests: the flag functions read each document
 * directly, and store::list_reconcile_agents loads the same documents from stored rows, so both
 * ways must agree. The context builder is tried on hand-made maps, while the loaders that fill
 * such maps are tried on inserted hosts, tokens and connectors.
 */
#include "td-render/reconcile/context.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/json/parse.hpp>

#include "td-store/reconcile_rows.hpp"
#include "testing/store_spec.hpp"

namespace td::render {
namespace {

using core::Uuid;
using td::testing::ok;

struct DesktopFactCase {
  const char* facts;
  bool admin;
  bool untrusted;
};
// Either key is enough for its flag: admin_desktop or desktop.admin, and explore.desktop or
// untrusted_desktop. Only the JSON value true counts, so the string "yes" sets nothing, and a
// parent that is not an object, as in "desktop": "admin", reads as absent.
const DesktopFactCase desktop_fact_cases[] = {
    {"{}", false, false},
    {R"({"admin_desktop": true, "desktop": {"admin": false}})", true, false},
    {R"({"admin_desktop": false, "desktop": {"admin": true}})", true, false},
    {R"({"admin_desktop": "yes", "desktop": {"admin": "yes"}})", false, false},
    {R"({"desktop": "admin"})", false, false},
    {R"({"explore": {"desktop": true}, "untrusted_desktop": false})", false, true},
    // The lasting mark holds when /explore/desktop later says false.
    {R"({"explore": {"desktop": false}, "untrusted_desktop": true})", false, true},
    {R"({"explore": {"desktop": "on"}, "untrusted_desktop": true})", false, true},
    {R"({"explore": true, "untrusted_desktop": true})", false, true},
};

TEST(AgentFacts, DesktopFlagsReadTheirKeysInOrder) {
  for (const auto& c : desktop_fact_cases) {
    auto facts = boost::json::parse(c.facts);
    EXPECT_EQ(agent_reports_admin_desktop(facts), c.admin) << c.facts;
    EXPECT_EQ(agent_allows_untrusted_desktop(facts), c.untrusted) << c.facts;
  }
  // Facts that are not an object report nothing.
  EXPECT_FALSE(agent_reports_admin_desktop(boost::json::parse("[]")));
}

TEST(AgentRenderContextBuild, ClassTokenAndConnectorComeFromTheMaps) {
  const Uuid class_token = Uuid::v7();
  // Kept out of the maps below, as the loader does with tokens whose mode is not "class".
  const Uuid plain_token = Uuid::v7();
  const Uuid bound = Uuid::v7();
  const Uuid unbound = Uuid::v7();
  TokenAndConnectorMaps maps;
  maps.class_token_labels[class_token] = {{"host.availability", "always_on"},
                                          {"host.kind", "server"}};
  maps.connectors[bound] = {"http://c:8080", true};
  maps.connectors[unbound] = {"", false};
  const core::Labels host = {{"env", "prod"}};

  struct Case {
    const char* what;
    std::optional<Uuid> token;
    std::optional<Uuid> connector;
    bool own_certificate;
    bool class_instance;
    // Empty text for a connector without a URL, nothing when the agent has no connector or its id
    // is not in the map.
    std::optional<std::string> url;
    // The expected certificate_bound, true through either the agent's own fingerprint or a bound
    // connector.
    bool high;
  } cases[] = {
      {"plain agent", std::nullopt, std::nullopt, false, false, std::nullopt, false},
      {"class token", class_token, std::nullopt, false, true, std::nullopt, false},
      {"token of another mode", plain_token, std::nullopt, false, false, std::nullopt, false},
      {"own certificate, unbound connector", std::nullopt, unbound, true, false, "", true},
      {"bound connector", std::nullopt, bound, false, false, "http://c:8080", true},
      {"unbound connector", std::nullopt, unbound, false, false, "", false},
      {"connector gone", std::nullopt, Uuid::v7(), false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store::AgentInstance agent;
    agent.kind = core::AgentKind::telegraf;
    agent.version = "1.40.0";
    agent.enrollment_token_id = c.token;
    agent.connector_id = c.connector;
    // Only the presence of a fingerprint counts here, so the bytes are arbitrary.
    if (c.own_certificate) agent.identity_fingerprint = store::Bytes{1, 2, 3};
    agent.facts = boost::json::object();
    auto context = build_agent_render_context(agent, host, maps);
    EXPECT_EQ(context.kind, core::AgentKind::telegraf);
    EXPECT_EQ(context.agent_version, "1.40.0");
    EXPECT_EQ(context.labels, host);
    EXPECT_EQ(context.class_labels.has_value(), c.class_instance);
    EXPECT_EQ(context.class_id, c.class_instance
                                    ? std::optional<std::string>(class_token.to_string())
                                    : std::nullopt);
    EXPECT_EQ(context.connector, c.url);
    EXPECT_EQ(context.certificate_bound, c.high);
  }
}

class RenderLookupMapsTest : public td::testing::StoreTenantTest {};

TEST_F(RenderLookupMapsTest, LabelsOfHostsAndClassTokens) {
  const Uuid labelled = Uuid::v7(), plain = Uuid::v7();
  const Uuid class_token = Uuid::v7(), revoked = Uuid::v7(), enroll = Uuid::v7();
  const Uuid connector = Uuid::v7(), bare_connector = Uuid::v7();
  auto t = tx();
  // The first host sets the availability label itself and keeps "custom"; the second has no labels
  // and gets "intermittent" from its column.
  ok(t.execute(
      "INSERT INTO host (id, tenant_id, name, availability, labels) VALUES "
      "($1, $3, 'a', 'intermittent', '{\"env\": \"prod\", \"host.availability\": \"custom\"}'), "
      "($2, $3, 'b', 'intermittent', '{}')",
      labelled, plain, tenant_));
  // Each token carries a "host.kind" label that contradicts its column, to show that the column's
  // "client" replaces "spoofed". Hashing the id gives each token a hash of its own, and the CASE
  // leaves revoked_at null unless is_revoked is set.
  auto token = [&](const Uuid& id, std::string_view mode, bool is_revoked) {
    ok(t.execute(
        "INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
        "labels, host_kind, host_availability, mode, revoked_at) VALUES ($1, $2, $3, 'telegraf', "
        "'p', sha256($1::text::bytea), '{\"team\": \"db\", \"host.kind\": \"spoofed\"}', 'client', 'intermittent', "
        "$3, CASE WHEN $4 THEN now() END)",
        id, tenant_, mode, is_revoked));
  };
  token(class_token, "class", false);
  token(revoked, "class", true);
  token(enroll, "enroll", false);
  // No fingerprint is inserted, so both connectors come out unbound; the NULL URL is loaded as
  // empty text.
  ok(
      t.execute("INSERT INTO connector (id, tenant_id, cluster, namespace, local_url) "
                "VALUES ($1, $3, 'c1', 'ns', 'http://local'), ($2, $3, 'c2', 'ns', NULL)",
                connector, bare_connector, tenant_));

  auto hosts = ok(load_host_map(t, tenant_));
  EXPECT_EQ(hosts.at(labelled), (core::Labels{{"env", "prod"}, {"host.availability", "custom"}}));
  EXPECT_EQ(hosts.at(plain).at("host.availability"), "intermittent");

  auto maps = ok(load_token_and_connector_maps(t, tenant_));
  const core::Labels class_labels = {
      {"host.availability", "intermittent"}, {"host.kind", "client"}, {"team", "db"}};
  // The class token and the revoked one: the mode decides, not the revocation.
  EXPECT_EQ(maps.class_token_labels.size(), 2u);
  EXPECT_EQ(maps.class_token_labels.at(class_token), class_labels);
  EXPECT_EQ(maps.class_token_labels.at(revoked), class_labels);
  EXPECT_FALSE(maps.class_token_labels.contains(enroll));
  EXPECT_EQ(maps.connectors.at(connector).local_url, "http://local");
  EXPECT_FALSE(maps.connectors.at(connector).identity_bound);
  EXPECT_EQ(maps.connectors.at(bare_connector).local_url, "");
  EXPECT_FALSE(maps.connectors.at(bare_connector).identity_bound);
}

TEST_F(RenderLookupMapsTest, AgentsAreLoadedWithTheDesktopFactsTheyReport) {
  auto t = tx();
  // Points into the static table, so that each loaded agent finds its case by id whatever the
  // order of the rows.
  std::map<Uuid, const DesktopFactCase*> by_agent;
  for (const auto& c : desktop_fact_cases) {
    auto agent = create_agent(t, tenant_, "taldrin-agent");
    ok(t.execute("UPDATE agent_instance SET facts = $2::text::jsonb WHERE id = $1", agent,
                 std::string(c.facts)));
    by_agent[agent] = &c;
  }
  // Differs from PostgreSQL's default of 0.1, so restoring the caller's value can be told from a
  // reset to the default. The true argument limits the setting to this transaction;
  // parallel_setup_cost is left at its default of 1000.
  ok(t.execute("SELECT set_config('parallel_tuple_cost', '0.25', true)"));
  auto agents = ok(store::list_reconcile_agents(t, tenant_));
  // The planner costs the load changes for itself are the caller's again.
  EXPECT_EQ(ok(t.query_value<std::string>("SELECT current_setting('parallel_tuple_cost')")),
            "0.25");
  EXPECT_EQ(ok(t.query_value<std::string>("SELECT current_setting('parallel_setup_cost')")),
            "1000");
  // Stops here if a row is absent or extra, because at() below throws for an unknown id.
  ASSERT_EQ(agents.size(), std::size(desktop_fact_cases));
  for (const auto& agent : agents) {
    const auto& c = *by_agent.at(agent.id);
    EXPECT_EQ(agent.admin_desktop, c.admin) << c.facts;
    EXPECT_EQ(agent.untrusted_desktop, c.untrusted) << c.facts;
    EXPECT_EQ(agent.kind, core::AgentKind::taldrin_agent);
    EXPECT_EQ(agent.version, "1.2.3");
  }
}

}  // namespace
}  // namespace td::render
