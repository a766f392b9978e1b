/*
 * Tests the list filters in two ways. The plain tests compare the generated SQL and its bind
 * texts, or the reached teams, with fixed values. The database tests load rows_ into PostgreSQL,
 * run the filter there through selected(), and put the same hosts through authorize_resources in
 * decided(); both must give the same row indexes. The helpers at the top build principals whose
 * bindings all name one user, so a case differs only in roles, scopes and action.
 */
#include "td-authz/plan.hpp"

#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <memory>

#include "testing/pg_fixture.hpp"
#include "testing/sql_args.hpp"

namespace td::authz {
namespace {

// The kind byte keeps ids of different kinds apart. Within a kind, n gives the order the tests
// rely on, such as kTeamA before kTeamB.
Uuid id(std::uint8_t kind, std::uint8_t n) {
  Uuid u;
  u.bytes[0] = kind;
  u.bytes[15] = n;
  return u;
}

const Uuid kTenant = id(1, 1);
const Uuid kOtherTenant = id(1, 2);
const Uuid kTeamA = id(3, 1);
const Uuid kTeamB = id(3, 2);
const Uuid kTeamC = id(3, 3);

core::Selector selector(std::string_view text) {
  auto s = core::parse_selector_expression(text);
  EXPECT_TRUE(s) << s.error().message;
  return *s;
}

// The subject is the same id that principal() gives its user, so each binding belongs to the
// principal under test; n only tells the binding ids apart.
RoleBinding binding(std::uint8_t n, Role role, RoleBindingScope scope) {
  return RoleBinding{id(9, n), SubjectKind::user, id(2, 1), role, std::move(scope)};
}

// Leaves role_ceiling absent, so every role counts unless a test sets a ceiling afterwards.
Principal principal(std::vector<RoleBinding> bindings) {
  Principal p;
  p.tenant_id = kTenant;
  p.id = id(2, 1);
  p.role_bindings = std::move(bindings);
  return p;
}

std::vector<std::string> texts_of(const core::SqlArgs& args) {
  return td::testing::sql_arg_texts(args);
}

// Two separate reasons lead to FALSE: the action is not on hosts, even for a tenant-wide admin, or
// no binding grants it. In both cases args must stay empty, since the text has no placeholder that
// could use a value.
TEST(ListFilter, OnlyHostActionsWithGrantingBindingsFilter) {
  Principal admin = principal({binding(1, Role::admin, TenantWideScope{})});
  for (auto action : {TenantAction::spec_read, TenantAction::tenant_read,
                      TenantAction::explore_pair, TenantAction::tenant_admin}) {
    core::SqlArgs args;
    EXPECT_EQ(authz_list_filter_sql(admin, action, "h", args), "FALSE");
    EXPECT_TRUE(args.args.empty());
  }
  core::SqlArgs args;
  EXPECT_EQ(authz_list_filter_sql(principal({}), TenantAction::host_read, "h", args), "FALSE");
  EXPECT_TRUE(args.args.empty());
  // secret-admin powers are not admin's.
  EXPECT_EQ(authz_list_filter_sql(admin, TenantAction::host_diagnostics, "h", args), "FALSE");
}

TEST(ListFilter, ShapesOfTheCondition) {
  core::SqlArgs args;
  // The owner binding comes first, yet the tenant-wide one after it removes the team condition,
  // and no team value is left in args.
  EXPECT_EQ(authz_list_filter_sql(principal({binding(1, Role::viewer, OwnerScope{kTeamA}),
                                             binding(2, Role::viewer, TenantWideScope{})}),
                                  TenantAction::host_read, "h", args),
            "(h.tenant_id = $1::uuid)");
  EXPECT_EQ(texts_of(args), std::vector<std::string>{kTenant.to_string()});

  // Resetting args starts the numbering at $1 again. Team B is bound first but team A is listed
  // first, because the teams pass through an ordered set.
  args = {};
  EXPECT_EQ(authz_list_filter_sql(principal({binding(1, Role::viewer, OwnerScope{kTeamB}),
                                             binding(2, Role::operator_, OwnerScope{kTeamA})}),
                                  TenantAction::host_read, "h", args),
            "(h.tenant_id = $1::uuid AND (h.owner_team_id = ANY($2::uuid[])))");
  EXPECT_EQ(texts_of(args),
            (std::vector<std::string>{kTenant.to_string(), "{\"" + kTeamA.to_string() + "\",\"" +
                                                               kTeamB.to_string() + "\"}"}));

  args = {};
  // Three placeholders count as taken, so the filter starts at $4. The selector takes $5 before
  // the team array takes $6, although the team condition is written first. Team A is bound twice
  // and appears once in the array.
  args.offset = 3;
  EXPECT_EQ(
      authz_list_filter_sql(
          principal({binding(1, Role::viewer, OwnerScope{kTeamA}),
                     binding(2, Role::viewer, SelectorScope{selector("env=prod")}),
                     binding(3, Role::author, OwnerScope{kTeamA})}),
          TenantAction::host_read, "x", args),
      "(x.tenant_id = $4::uuid AND (x.owner_team_id = ANY($6::uuid[]) OR ((x.labels @> $5::jsonb))))");
  EXPECT_EQ(texts_of(args), (std::vector<std::string>{kTenant.to_string(), "{\"env\":\"prod\"}",
                                                      "{\"" + kTeamA.to_string() + "\"}"}));
}

TEST(ListFilter, BindingsThatDoNotGrantAreLeftOut) {
  Principal p = principal(
      {binding(1, Role::viewer, OwnerScope{kTeamA}),
       binding(2, Role::operator_, OwnerScope{kTeamB}),
       binding(3, Role::admin, OwnerScope{kTeamC})});  // refused: admin is tenant-wide only
  // The ceiling removes the operator binding, and the admin binding is refused for its owner scope
  // although the ceiling lists admin. That leaves team A alone in the second bind value.
  p.role_ceiling = std::vector<Role>{Role::viewer, Role::admin};
  core::SqlArgs args;
  EXPECT_EQ(authz_list_filter_sql(p, TenantAction::host_read, "h", args),
            "(h.tenant_id = $1::uuid AND (h.owner_team_id = ANY($2::uuid[])))");
  EXPECT_EQ(texts_of(args)[1], "{\"" + kTeamA.to_string() + "\"}");
  // Only the operator role would grant host_operate here, and the ceiling excludes it; the viewer
  // binding does not grant the action.
  args = {};
  EXPECT_EQ(authz_list_filter_sql(p, TenantAction::host_operate, "h", args), "FALSE");
}

TEST(AllowedResourceIds, TeamsOrNoRestriction) {
  // A selector names no team, so the result is present but empty. An absent value would mean no
  // restriction at all.
  EXPECT_EQ(authz_allowed_resource_ids(
                principal({binding(1, Role::viewer, SelectorScope{selector("a=1")})}),
                TenantAction::host_read),
            std::vector<Uuid>{});
  EXPECT_EQ(authz_allowed_resource_ids(principal({binding(1, Role::viewer, OwnerScope{kTeamA}),
                                                  binding(2, Role::viewer, TenantWideScope{})}),
                                       TenantAction::secret_read),
            std::nullopt);
  // Bound in the order B, A, B, the teams come back as A, B: sorted and without the duplicate.
  EXPECT_EQ(authz_allowed_resource_ids(principal({binding(1, Role::viewer, OwnerScope{kTeamB}),
                                                  binding(2, Role::author, OwnerScope{kTeamA}),
                                                  binding(3, Role::viewer, OwnerScope{kTeamB})}),
                                       TenantAction::secret_read),
            (std::vector<Uuid>{kTeamA, kTeamB}));
  // A viewer binding does not grant secret_write, so its team is not collected. The result looks
  // the same as for a principal with selector scopes only.
  EXPECT_EQ(authz_allowed_resource_ids(principal({binding(1, Role::viewer, OwnerScope{kTeamA})}),
                                       TenantAction::secret_write),
            std::vector<Uuid>{});
}

// libpq objects must be released with libpq's own functions, not with delete. A connection needs
// PQfinish even when connecting failed.
struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// An absent owner is stored as SQL NULL, which no team condition matches.
struct HostRow {
  Uuid tenant;
  std::optional<Uuid> owner;
  core::Labels labels;
};

// The filter selects, in PostgreSQL, exactly the hosts that the policy
// decision allows.
class ListFilterDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CREATE TABLE below fails if the table already exists, so each test needs a database
    // without one.
    auto db = td::testing::fresh_database();
    conn_.reset(PQconnectdb(db.app_conninfo.c_str()));
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    PgResult c(PQexec(
        conn_.get(),
        "CREATE TABLE host (id integer PRIMARY KEY, tenant_id uuid NOT NULL, owner_team_id uuid, "
        "labels jsonb NOT NULL DEFAULT '{}')"));
    ASSERT_EQ(PQresultStatus(c.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn_.get());
    // The row index becomes the id column, so ids read back from SQL can be compared directly with
    // indexes into rows_.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      boost::json::object o;
      for (const auto& [k, v] : rows_[i].labels) o.emplace(k, v);
      std::string n = std::to_string(i), tenant = rows_[i].tenant.to_string(),
                  json = boost::json::serialize(o);
      std::string owner = rows_[i].owner ? rows_[i].owner->to_string() : "";
      // A null pointer is how libpq passes SQL NULL; an empty string would fail the cast to uuid.
      // The named strings above must outlive the call, because params only points into them.
      const char* params[] = {n.c_str(), tenant.c_str(), rows_[i].owner ? owner.c_str() : nullptr,
                              json.c_str()};
      PgResult r(PQexecParams(
          conn_.get(), "INSERT INTO host VALUES ($1::integer, $2::uuid, $3::uuid, $4::jsonb)", 4,
          nullptr, params, nullptr, nullptr, 0));
      ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn_.get());
    }
  }

  // Runs the filter inside a larger query, as a list endpoint would, and returns the matching row
  // indexes in ascending order.
  std::vector<std::size_t> selected(const Principal& p, TenantAction action) {
    core::SqlArgs args;
    // The query itself uses $1, so the filter has to number from $2. The value bound to $1 is 0,
    // which lets every row through and leaves the selection to the filter.
    args.offset = 1;
    std::string sql = "SELECT id FROM host h WHERE h.id >= $1::integer AND " +
                      authz_list_filter_sql(p, action, "h", args) + " ORDER BY id";
    std::vector<std::string> texts = {"0"};
    for (const auto& t : texts_of(args)) texts.push_back(t);
    // Pointers are taken only once texts is complete, since a growing vector moves its strings and
    // would leave earlier pointers dangling.
    std::vector<const char*> params;
    for (const auto& t : texts) params.push_back(t.c_str());
    PgResult r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                            params.data(), nullptr, nullptr, 0));
    std::vector<std::size_t> ids;
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << sql << "\n"
                                                        << PQerrorMessage(conn_.get());
    for (int i = 0; i < PQntuples(r.get()); ++i)
      ids.push_back(std::stoul(PQgetvalue(r.get(), i, 0)));
    return ids;
  }

  // Gets the expected rows from the policy decision instead of SQL, one host resource per row of
  // the principal's tenant.
  std::vector<std::size_t> decided(const Principal& p, TenantAction action) {
    std::vector<AuthzResource> resources;
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      // The host resource is built without a tenant, so rows of other tenants must be left out
      // here; in SQL the tenant condition does this.
      if (rows_[i].tenant != p.tenant_id) continue;
      resources.push_back(AuthzResource::host(id(5, static_cast<std::uint8_t>(i)), rows_[i].owner,
                                              rows_[i].labels));
      ids.push_back(i);
    }
    auto out = authorize_resources(package_, p, action, resources);
    EXPECT_TRUE(out) << out.error().message;
    std::vector<std::size_t> allowed;
    // The denied list holds positions in resources, not row indexes, so ids maps each position
    // back to its row.
    for (std::size_t k = 0; k < ids.size(); ++k)
      if (std::find(out->denied.begin(), out->denied.end(), k) == out->denied.end())
        allowed.push_back(ids[k]);
    return allowed;
  }

  PgConn conn_;
  AuthzPackage package_ = *load_tenant_authz_package();
  // Rows 0 to 4 belong to the principal's tenant. Row 5 repeats the team and env label of row 0 in
  // another tenant, so a filter without the tenant condition would select it. Rows 2 and 3 have no
  // owner and can be reached only by selector or tenant-wide scope. The quote and semicolon in row
  // 4 show that label values are bound, not pasted into the SQL.
  std::vector<HostRow> rows_ = {
      {kTenant, kTeamA, {{"env", "prod"}, {"host.name", "Web01"}}},
      {kTenant, kTeamB, {{"env", "dev"}, {"cpu", "16"}}},
      {kTenant, std::nullopt, {{"env", "prod"}, {"cpu", "4"}}},
      {kTenant, std::nullopt, {}},
      {kTenant, kTeamC, {{"zone", "dmz-2"}, {"quote", "it's; DROP TABLE host"}}},
      {kOtherTenant, kTeamA, {{"env", "prod"}}},
      {kOtherTenant, std::nullopt, {}},
  };
};

TEST_F(ListFilterDb, SelectsWhatTheDecisionAllows) {
  struct Case {
    std::vector<RoleBinding> bindings;
    TenantAction action;
    std::vector<std::size_t> expected;
  };
  // Several cases depend on how selectors compare. cpu>8 must select 16 but not 4, which needs a
  // numeric comparison, as the text 16 sorts before 8. host.name=web01 matches the stored Web01,
  // and !cpu requires the label to be missing. The env=prod case combines rows 0 and 2 with row 4
  // from team C, while row 5 stays out by tenant.
  const Case cases[] = {
      {{binding(1, Role::viewer, TenantWideScope{})}, TenantAction::host_read, {0, 1, 2, 3, 4}},
      {{binding(1, Role::viewer, OwnerScope{kTeamA})}, TenantAction::host_read, {0}},
      {{binding(1, Role::viewer, OwnerScope{kTeamA}),
        binding(2, Role::operator_, OwnerScope{kTeamB})},
       TenantAction::host_read,
       {0, 1}},
      {{binding(1, Role::viewer, OwnerScope{kTeamA}),
        binding(2, Role::operator_, OwnerScope{kTeamB})},
       TenantAction::host_operate,
       {1}},
      {{binding(1, Role::viewer, SelectorScope{selector("env=prod")}),
        binding(2, Role::viewer, OwnerScope{kTeamC})},
       TenantAction::host_read,
       {0, 2, 4}},
      {{binding(1, Role::operator_, SelectorScope{selector("cpu>8")})},
       TenantAction::host_tap,
       {1}},
      {{binding(1, Role::author, SelectorScope{selector("host.name=web01,!cpu")})},
       TenantAction::host_configure,
       {0}},
      {{binding(1, Role::viewer, SelectorScope{selector("quote in (it's; DROP TABLE host)")})},
       TenantAction::host_read,
       {4}},
      {{binding(1, Role::secret_admin, SelectorScope{selector("zone~=dmz-*")})},
       TenantAction::host_diagnostics,
       {4}},
      {{binding(1, Role::viewer, TenantWideScope{})}, TenantAction::host_delete, {}},
      {{}, TenantAction::host_read, {}},
  };
  // The fixed list catches a mistake that SQL and policy share; the comparison with decided()
  // catches the two drifting apart.
  for (const auto& c : cases) {
    Principal p = principal(c.bindings);
    auto sql = selected(p, c.action);
    EXPECT_EQ(sql, c.expected) << core::enum_text(c.action);
    EXPECT_EQ(sql, decided(p, c.action)) << core::enum_text(c.action);
  }
}

}  // namespace
}  // namespace td::authz
