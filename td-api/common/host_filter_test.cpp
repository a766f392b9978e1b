// The start of host lists' conditions, their selectors and keysets, and
// the re-check of the rows they returned.

#include "td-api/common/host_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "td-core/selector.hpp"
#include "td-store/agents_list.hpp"
#include "testing/log_capture.hpp"
#include "testing/unit_app_state.hpp"

namespace td::api::common {
namespace {

using auth::Action;
using core::Uuid;

const Uuid kTenant = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000001");
const Uuid kUser = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000002");
// The caller belongs to kTeam and not to kOtherTeam, so hosts of the latter are the ones an owner
// scope on kTeam must not reach.
const Uuid kTeam = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000003");
const Uuid kOtherTeam = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-000000000004");

// A viewer with a single role binding of the given scope. Tenant and user are set twice because
// the request context and the policy input, auth.access, hold their own copies; the list filter is
// built from auth.access.
auth::TenantAuth caller(authz::RoleBindingScope scope) {
  auth::TenantAuth auth;
  auth.state = td::testing::unit_test_state();
  auth.tenant.id = kTenant;
  auth.principal.user.id = kUser;
  auth.access.tenant_id = kTenant;
  auth.access.id = kUser;
  auth.access.team_ids = {kTeam};
  auth.access.role_bindings = {
      {Uuid::v7(), authz::SubjectKind::user, kUser, authz::Role::viewer, std::move(scope)}};
  return auth;
}

TEST(HostQueryFilter, TheTenantComesFirstThenThePolicyFilterThenTheCallersConditions) {
  const auto auth = caller(authz::OwnerScope{kTeam});
  auto query = start_host_query_filter<store::AgentRowsTag>(auth, Action::host_read);
  // An ASSERT, since the lines below index into the conditions.
  ASSERT_EQ(query.parts().conditions.size(), 2u);
  EXPECT_EQ(query.parts().conditions[0], "(h.tenant_id = $1)");
  // One of the bound values is the tenant id; the rest belong to the policy filter.
  const std::size_t policy_values = query.parts().args.size() - 1;
  EXPECT_GE(policy_values, 1u) << query.parts().conditions[1];
  EXPECT_NE(query.parts().conditions[1].find("h."), std::string::npos);

  push_host_label_selector_sql(query, *core::parse_selector_expression("stage in (prod)"));
  ASSERT_EQ(query.parts().conditions.size(), 3u);
  // The selector's first value comes after the tenant's and the policy's: with one policy value,
  // $1 and $2 are taken and the selector starts at $3.
  const std::string next = "$" + std::to_string(policy_values + 2);
  EXPECT_NE(query.parts().conditions[2].find(next), std::string::npos)
      << query.parts().conditions[2];
  EXPECT_NE(query.parts().conditions[2].find("h.labels"), std::string::npos);

  // An action that cannot list reaches nothing rather than everything.
  auto none = start_host_query_filter<store::HostRowsTag>(auth, Action::tenant_admin);
  // The tenant condition still stands at index 0, so the refusal is the second one.
  EXPECT_EQ(none.parts().conditions[1], "(FALSE)");
}

TEST(HostQueryFilter, SortTextAndKeyset) {
  auto sort = store::resolve_agent_sort_column("-host_name");
  ASSERT_TRUE(sort);
  EXPECT_EQ(format_sort_spec(*sort), "-host_name");
  // With no sort asked for, the default is external_id ascending, hence no dash.
  EXPECT_EQ(format_sort_spec(*store::resolve_agent_sort_column(std::nullopt)), "external_id");

  store::AgentQuery query;
  query.where("h.tenant_id = {}", kTenant);
  const Uuid id = Uuid::v7();
  // The tenant holds $1, so the id binds as $2 and the key as $3. Descending order continues with
  // smaller names, then equal names with a larger id, then the NULL names, which sort last.
  push_keyset_condition(query, *sort, std::string("web-1"), id);
  EXPECT_EQ(query.parts().conditions.back(),
            "(h.name < $3::text OR (h.name = $3::text AND a.id > $2) OR (h.name) IS NULL)");
  store::AgentQuery nulls;
  // A cursor without a key stands on a row whose version is NULL. Those rows come last, so just
  // the ones with a larger id remain.
  push_keyset_condition(nulls, *store::resolve_agent_sort_column("version"), std::nullopt, id);
  EXPECT_EQ(nulls.parts().conditions.back(), "((a.version) IS NULL AND a.id > $1)");
}

TEST(HostQueryFilter, ADeniedRowFailsTheWholeList) {
  const auto auth = caller(authz::OwnerScope{kTeam});
  const auto mine = authz::AuthzResource::host(Uuid::v7(), kTeam, {});
  const auto theirs = authz::AuthzResource::host(Uuid::v7(), kOtherTeam, {});
  EXPECT_TRUE(check_sql_filter_rows_by_cedar(auth, Action::host_read, {}).has_value());
  // The same host twice is fine: an agent list may return several rows for one host.
  const std::vector<authz::AuthzResource> seen{mine, mine};
  EXPECT_TRUE(check_sql_filter_rows_by_cedar(auth, Action::host_read, seen).has_value());

  // Must exist before the call below, or the line it logs would be missed.
  testing::LogCapture log;
  // Two hosts of the caller's team and three of the other team, which makes the "3 of 5" looked
  // for in the log.
  const std::vector<authz::AuthzResource> rows{mine, theirs, mine, theirs, theirs};
  auto refused = check_sql_filter_rows_by_cedar(auth, Action::host_read, rows);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(refused.error().code, "authz.evaluation_failed");
  // The client sees this general text; the row counts are looked for in the log alone.
  EXPECT_EQ(refused.error().detail, "authorization could not be evaluated");
  bool logged = false;
  for (const auto& line : log.lines())
    logged = logged || line.find("3 of 5 rows of the SQL filter denied by Cedar") !=
                           std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace td::api::common
