/*
 * Sends the same reads two ways, batched through read_in_tenant_transaction and one by one in a
 * transaction from open_tenant_transaction, and checks that both give the same rows or error and
 * leave the same access in the context. The fixture seeds a tenant with one member, a team and an
 * admin binding, and door() builds by hand the context that matches those rows. A case then
 * changes the database, so that the stored access and the context's disagree before the reads
 * start. A second test looks at the batched way alone: what its reads see, that a write leaves
 * nothing, and the state of a session taken from the pool afterwards.
 */
#include "td-api/auth/tenant_read.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "testing/store_fixture.hpp"

namespace td::api::auth {
namespace {

// What a handler learns from its reads: the rows' first column as text, or
// the error; and the access the context holds afterwards.
struct Outcome {
  // Set when the reads succeeded, one inner list for each statement; otherwise `error` is set
  // instead.
  std::optional<std::vector<std::vector<std::string>>> rows;
  std::optional<ApiError> error;
  std::vector<Uuid> team_ids;
  std::vector<Uuid> binding_ids;
};

// A statement without rows still adds an empty list, so positions match the reads. A first column
// that can't be had as text becomes a marker, which shows up in the comparison instead of ending
// the test.
std::vector<std::vector<std::string>> texts(const std::vector<store::Rows>& all) {
  std::vector<std::vector<std::string>> out;
  for (const auto& rows : all) {
    auto& column = out.emplace_back();
    for (const auto& row : rows) column.push_back(row.get<std::string>(0).value_or("(not text)"));
  }
  return out;
}

class TenantRead : public testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    state::AppStateInputs inputs{testing::open_store_pool(db_), Config{}, "test-replica", false, "",
                                 nullptr, nullptr};
    auto built = state::build_app_state(std::move(inputs));
    ASSERT_TRUE(built) << built.error().message;
    state_ = *built;
    tenant_ = make_tenant("acme");
    other_ = make_tenant("other");
    person_ = make_user("person");
    // The membership that the "member disabled" cases switch off after the door.
    sql("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local')", tenant_,
        person_);
    team_ = Uuid::v7();
    sql("INSERT INTO team (id, tenant_id, slug, display_name, source) "
        "VALUES ($1, $2, 'ops', 'Ops', 'local')",
        team_, tenant_);
    // A read that got out of the tenant's scope would return this slug too, so the expected list
    // of teams would no longer match.
    sql("INSERT INTO team (id, tenant_id, slug, display_name, source) "
        "VALUES ($1, $2, 'theirs', 'Theirs', 'local')",
        Uuid::v7(), other_);
    sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant_,
        team_, person_);
    // The id is kept because door() puts it in the context and the cases delete the row by it.
    binding_ = Uuid::v7();
    sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
        "VALUES ($1, $2, $3, 'admin'::role_name, 'tenant')",
        binding_, tenant_, person_);
  }

  // The context as the door left it: the access read then, and the route's
  // action when it is gated.
  TenantAuth door(std::optional<Action> action) {
    // Nothing here comes from the database: the values repeat what SetUp stored, which is what
    // makes a later change to the rows a change of access.
    TenantAuth auth;
    auth.state = state_;
    auth.tenant.id = tenant_;
    auth.principal.user.id = person_;
    auth.principal.user.kind = "human";
    auth.access.tenant_id = tenant_;
    auth.access.id = person_;
    auth.access.team_ids = {team_};
    PrincipalBinding admin;
    admin.id = binding_;
    admin.subject_kind = authz::SubjectKind::user;
    admin.subject_id = person_;
    admin.role = Role::admin;
    admin.scope = authz::TenantWideScope{};
    auth.access.role_bindings = {admin};
    auth.action = action;
    return auth;
  }

  static Outcome outcome(const td::Result<std::vector<store::Rows>, ApiError>& got,
                         const TenantAuth& auth) {
    Outcome out;
    if (got)
      out.rows = texts(*got);
    else
      out.error = got.error();
    // The access is copied after a failure as well, since a refused caller's context must also be
    // the same either way.
    out.team_ids = auth.access.team_ids;
    for (const auto& b : auth.access.role_bindings) out.binding_ids.push_back(b.id);
    return out;
  }

  // The reads sent with the check and the commit.
  Outcome together(std::span<const store::BoundStatement> reads, std::optional<Action> action) {
    auto auth = door(action);
    auto got = read_in_tenant_transaction(auth, reads);
    return outcome(got, auth);
  }

  // The same work as a handler does it statement by statement.
  Outcome apart(std::span<const store::BoundStatement> reads, std::optional<Action> action) {
    auto auth = door(action);
    // Run at once as a lambda so that each early return drops `tx`, rolling it back, before the
    // outcome is taken.
    auto got = [&]() -> td::Result<std::vector<store::Rows>, ApiError> {
      auto tx = open_tenant_transaction(auth);
      if (!tx) return std::unexpected(tx.error());
      // The batched reads run in a transaction that may only read, so this one is made the same;
      // without it the "a write" case would insert its row here and succeed.
      if (auto r = tx->execute("SET TRANSACTION READ ONLY"); !r)
        return std::unexpected(convert_db_error_to_api_error(r.error()));
      std::vector<store::Rows> out;
      for (const auto& read : reads) {
        auto rows = tx->run(read.sql, read.params);
        if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
        out.push_back(std::move(*rows));
      }
      if (auto done = tx->commit(); !done)
        return std::unexpected(convert_db_error_to_api_error(done.error()));
      return out;
    }();
    return outcome(got, auth);
  }

  std::shared_ptr<state::AppState> state_;
  Uuid other_, person_, team_, binding_;
};

// Every case is answered alike either way, and leaves the context holding
// the same access.
TEST_F(TenantRead, AnswersAsTheTransactionOpenedApartDoes) {
  const store::BoundStatement teams{"SELECT slug FROM team ORDER BY slug", {}};
  const store::BoundStatement setting{"SELECT current_setting('taldrin.tenant', true)", {}};
  // count(*) - count(*) is 0 for any number of rows, so the statement is well formed and fails
  // with a division by zero when it runs.
  const store::BoundStatement failing{"SELECT (1 / (SELECT count(*) - count(*) FROM team))::text",
                                      {}};
  // The row would be the tenant's own, taken from the scope's setting, so what the case tries is
  // the read-only rule and not the tenant's boundary.
  const store::BoundStatement writing{
      "INSERT INTO team (id, tenant_id, slug, display_name, source) "
      "VALUES (gen_random_uuid(), current_setting('taldrin.tenant')::uuid, 'new', 'New', 'local') "
      "RETURNING slug",
      {}};
  struct Case {
    const char* name;
    std::function<void()> before;  // what changes after the door
    std::vector<store::BoundStatement> reads;
    std::optional<Action> action;
    std::optional<long> status;  // none: the rows
    // When empty, no fixed text is expected, though the details of the two ways are still compared
    // with each other.
    std::string detail;
  };
  // Two pairs show the order of decisions. Deleting the binding costs a gated route a 403 but
  // leaves an ungated one its rows. A failing read gives 500 to a valid member but 401 to a
  // disabled one, because access is decided before the failure is answered.
  const std::vector<Case> cases = {
      {"the tenant's rows only, in its scope", nullptr, {teams, setting}, std::nullopt,
       std::nullopt, ""},
      {"gated, access unchanged", nullptr, {teams}, Action::tenant_admin, std::nullopt, ""},
      {"no reads", nullptr, {}, std::nullopt, std::nullopt, ""},
      {"a failing read", nullptr, {teams, failing}, std::nullopt, 500, ""},
      {"a write", nullptr, {writing}, std::nullopt, 500, ""},
      {"binding gone, gated",
       [&] { sql("DELETE FROM role_binding WHERE id = $1", binding_); }, {teams},
       Action::tenant_admin, 403, "no role grants tenant.admin"},
      {"binding gone, not gated",
       [&] { sql("DELETE FROM role_binding WHERE id = $1", binding_); }, {teams}, std::nullopt,
       std::nullopt, ""},
      {"member disabled",
       [&] {
         sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", person_);
       },
       {teams}, std::nullopt, 401, "missing or invalid credentials"},
      {"member disabled, failing read",
       [&] {
         sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", person_);
       },
       {failing}, std::nullopt, 401, "missing or invalid credentials"},
      {"user disabled, gated",
       [&] { sql("UPDATE app_user SET disabled_at = now() WHERE id = $1", person_); },
       {teams}, Action::tenant_admin, 401, "missing or invalid credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeds afresh for each case, since earlier cases delete or disable rows. The `before`
    // functions read the fixture's ids when called, so they act on the rows made here.
    SetUp();
    if (c.before) c.before();
    // The batched way can go first because its transaction writes nothing, so the second way meets
    // the same database.
    const Outcome one = together(c.reads, c.action);
    const Outcome two = apart(c.reads, c.action);
    if (c.status) {
      // Asserted and not just expected, because the next lines look inside the optional.
      ASSERT_TRUE(one.error);
      EXPECT_EQ(one.error->status, *c.status);
      if (!c.detail.empty()) {
        EXPECT_EQ(one.error->detail, c.detail);
      }
      ASSERT_TRUE(two.error);
      EXPECT_EQ(one.error->status, two.error->status);
      EXPECT_EQ(one.error->code, two.error->code);
      EXPECT_EQ(one.error->detail, two.error->detail);
    } else {
      ASSERT_TRUE(one.rows) << one.error->code << " " << one.error->detail.value_or("");
      ASSERT_TRUE(two.rows);
      EXPECT_EQ(*one.rows, *two.rows);
      // One result for each read and none for the check's own statements: two for the teams and
      // setting case, zero for the case without reads.
      ASSERT_EQ(one.rows->size(), c.reads.size());
    }
    EXPECT_EQ(one.team_ids, two.team_ids);
    EXPECT_EQ(one.binding_ids, two.binding_ids);
  }
}

TEST_F(TenantRead, ReadsSeeTheTenantAndWriteNothing) {
  // The tenant's own teams (the admins' one comes with it), not the other
  // tenant's.
  const store::BoundStatement reads[] = {
      {"SELECT slug FROM team ORDER BY slug", {}},
      {"SELECT current_setting('taldrin.tenant', true)", {}},
      {"SELECT current_setting('transaction_read_only')", {}}};
  // One context serves both calls below, so the second starts from the access the first one put
  // there.
  auto auth = door(std::nullopt);
  auto got = read_in_tenant_transaction(auth, reads);
  ASSERT_TRUE(got) << got.error().code;
  EXPECT_EQ(texts(*got), (std::vector<std::vector<std::string>>{
                             {"admins", "ops"}, {tenant_.to_string()}, {"on"}}));

  const store::BoundStatement writes[] = {
      {"INSERT INTO team (id, tenant_id, slug, display_name, source) "
       "VALUES (gen_random_uuid(), $1, 'new', 'New', 'local') RETURNING slug",
       {store::Param(tenant_)}}};
  auto refused = read_in_tenant_transaction(auth, writes);
  ASSERT_FALSE(refused);
  // The caller's access is good, so the refused write is answered as a database failure and not as
  // a denial.
  EXPECT_EQ(refused.error().status, 500);
  // Counted in a later transaction: zero means that neither the batch nor its repetition one
  // statement at a time left a row.
  auto count = as_tenant([&](store::Tx& tx) {
    return tx.query_value<std::int64_t>("SELECT count(*) FROM team WHERE slug = 'new'");
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  // Every session went back to the pool outside any transaction.
  auto idle = state_->db.pool.acquire();
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->connection().idle());
}

}  // namespace
}  // namespace td::api::auth
