/*
 * Checks the actor, role binding, service account and tenant views, partly on records built in
 * memory and partly against a database through two fixtures. The in-memory tests fill store
 * records by hand, run one builder and compare fields or the exact JSON text, so a renamed,
 * missing or reordered key fails them. The database tests insert accounts, load a map inside a
 * transaction and resolve ids from it. Time-dependent flags are mostly checked with a passed-in
 * now, which keeps their boundaries exact.
 */
#include "td-api/views/actors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/result_matchers.hpp"
#include "testing/store_agents.hpp"
#include "testing/store_views.hpp"

namespace td::api::views {
namespace {

using core::Uuid;

// Fixed ids, so that the expected JSON can be spelled out in full. They serve only as values: kAnn
// also stands in as a reviewer and as a tenant id below.
const Uuid kAnn = *Uuid::parse("0190c0de-0000-7000-8000-00000000a001");
const Uuid kBot = *Uuid::parse("0190c0de-0000-7000-8000-00000000a002");

// Comparing text rather than parsed JSON makes the order of the members part of the check.
template <class T>
std::string json_of(const T& value) {
  std::string out;
  core::write_json(out, value);
  return out;
}

TEST(ResolveActor, KnownAccountsKeepKindAndNameUnknownOnesShowTheirId) {
  // The row for kBot comes twice on purpose: a repeated account must leave one usable entry and
  // not disturb the lookup.
  const ActorMap known = actor_map_from_names(
      {{kAnn, "human", "Ann"}, {kBot, "service", "deploy-bot"}, {kBot, "service", "deploy-bot"}});
  const ActorMap empty;
  struct Case {
    const char* name;
    // A reference, so both maps have to be declared before the cases and outlive them.
    const ActorMap& map;
    Uuid id;
    std::string kind, display_name;
  } cases[] = {
      {"person", known, kAnn, "human", "Ann"},
      {"service account", known, kBot, "service", "deploy-bot"},
      {"service account, empty map", empty, kBot, "human", "0190c0de-0000-7000-8000-00000000a002"},
      {"unknown id", known, Uuid{}, "human", "00000000-0000-0000-0000-000000000000"},
  };
  // The same kBot is a service in the filled map and a human in the empty one: the kind comes from
  // the map alone, never from the id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActorRef actor = resolve_actor(c.map, c.id);
    EXPECT_EQ(actor.id, c.id);
    EXPECT_EQ(actor.kind, c.kind);
    EXPECT_EQ(actor.display_name, c.display_name);
  }
  // The explicitly typed empty optional picks the overload that returns an optional; the other one
  // always yields an actor.
  EXPECT_EQ(resolve_actor(known, std::optional<Uuid>{}), std::nullopt);
  EXPECT_EQ(json_of(resolve_actor(known, kBot)),
            R"({"id":"0190c0de-0000-7000-8000-00000000a002","kind":"service",)"
            R"("display_name":"deploy-bot"})");
}

// The fixture provides sql(), tx() and an account under td::testing::user_id, which the test
// expects to be called Ann without inserting it.
class ActorMapLoad : public td::testing::StoreAgentsTest {};

TEST_F(ActorMapLoad, ReadsTheAccountsOfTheIdsInOneGo) {
  sql("INSERT INTO app_user (id, kind, issuer, subject, display_name) "
      "VALUES ($1, 'service', 'service', 'bot', 'deploy-bot')",
      kBot);
  auto t = tx();
  const Uuid gone = Uuid::v7();
  // Four ids, of which kBot is repeated and gone has no row, so the map must hold two entries.
  const std::vector<Uuid> ids = {td::testing::user_id, kBot, gone, kBot};
  auto actors = load_actor_map(t, ids);
  ASSERT_TRUE(actors) << actors.error().detail.value_or("");
  EXPECT_EQ(actors->size(), 2u);
  EXPECT_EQ(resolve_actor(*actors, td::testing::user_id).display_name, "Ann");
  EXPECT_EQ(resolve_actor(*actors, kBot).kind, "service");
  EXPECT_EQ(resolve_actor(*actors, gone).display_name, gone.to_string());
  auto none = load_actor_map(t, std::optional<Uuid>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Each call makes a fresh id, so two teams never match by accident, and a test must keep the
// record to refer to its team.
store::TeamRecord team(std::string slug) {
  return {Uuid::v7(), std::move(slug), "Team", "local", {}, {}, core::now()};
}

TEST(RoleBindingViews, ScopeFlagsAndOwnerFallback) {
  const core::Timestamp now = core::now();
  const store::TeamRecord web = team("web");
  // The wanted team comes second, so the lookup has to get past one that does not match.
  const std::vector<store::TeamRecord> teams = {team("db"), web};
  const Uuid missing_team = Uuid::v7();
  // Every row gets a user id, hence the user subject expected further down. The scope columns stay
  // unset for each case to fill in.
  auto row = [&](std::string kind) {
    store::RoleBindingRecord r;
    r.id = Uuid::v7();
    r.user_id = Uuid::v7();
    r.role = core::Role::secret_admin;
    r.scope_kind = std::move(kind);
    r.created_at = now;
    return r;
  };
  struct ScopeCase {
    const char* name;
    store::RoleBindingRecord row;
    std::string scope;
  };
  auto owner = row("owner");
  owner.scope_team_id = web.id;
  auto missing = row("owner");
  missing.scope_team_id = missing_team;
  auto selector = row("selector");
  selector.scope_selector = boost::json::parse(R"({"matchLabels":{"env":"prod"}})");
  // As jsonb gives it back: shorter keys first.
  auto reordered = row("selector");
  reordered.scope_selector = boost::json::parse(
      R"({"matchExpressions":[{"key":"zone","values":["a","b"],"operator":"In"}],)"
      R"("matchLabels":{"env":"prod"}})");
  // Valid JSON that is not a label selector. Its keys are not in alphabetical order and one number
  // is fractional, so the expected text shows that neither order nor values are touched.
  auto unreadable = row("selector");
  unreadable.scope_selector = boost::json::parse(R"({"zeta":1,"alpha":2.5})");
  const ScopeCase scopes[] = {
      {"tenant", row("tenant"), R"({"tenant":true})"},
      {"owner team listed", owner, R"({"owner":"web"})"},
      {"owner team missing", missing, R"({"owner":")" + missing_team.to_string() + R"("})"},
      {"selector", selector, R"({"selector":{"matchLabels":{"env":"prod"}}})"},
      {"selector in its own member order", reordered,
       R"({"selector":{"matchLabels":{"env":"prod"},)"
       R"("matchExpressions":[{"key":"zone","operator":"In","values":["a","b"]}]}})"},
      {"selector that does not read kept unchanged", unreadable,
       R"({"selector":{"zeta":1,"alpha":2.5}})"},
  };
  for (const auto& c : scopes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core::to_json_text(core::ValueForm<BindingScope>::write(
                  build_role_binding_view(c.row, teams, now).scope)),
              c.scope);
  }

  auto timed = row("tenant");
  struct Case {
    const char* name;
    std::optional<core::Timestamp> at;
    bool flagged;
  };
  // The two middle cases pin the boundary: at exactly now both flags are set, and one microsecond
  // later, the smallest step used here, neither is.
  const Case cases[] = {{"none", std::nullopt, false},
                        {"now, to the fraction", now, true},
                        {"the smallest step later", now + std::chrono::microseconds(1), false},
                        {"passed", now - std::chrono::hours(1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields get the same instant, so one expected value covers the two flags.
    timed.expires_at = c.at;
    timed.review_due = c.at;
    const auto view = build_role_binding_view(timed, {}, now);
    EXPECT_EQ(view.expired, c.flagged);
    EXPECT_EQ(view.due, c.flagged);
    EXPECT_EQ(view.role, core::Role::secret_admin);
    EXPECT_EQ(view.subject_kind, SubjectKind::user);
  }
  // A binding due in an hour is neither expired nor due on the clock now.
  timed.expires_at = core::now() + std::chrono::hours(1);
  // This form reads the clock itself, so the instant lies a full hour ahead to keep the time the
  // test takes from mattering.
  timed.review_due = timed.expires_at;
  const auto later = build_role_binding_view(timed, teams);
  EXPECT_FALSE(later.expired);
  EXPECT_FALSE(later.due);
}

TEST(RoleBindingViews, WritesEveryKeyInOrder) {
  const auto created = *core::parse_rfc3339("2026-03-01T10:00:00Z");
  const Uuid team_id = *Uuid::parse("0190c0de-0000-7000-8000-00000000b001");
  store::RoleBindingRecord row;
  row.id = *Uuid::parse("0190c0de-0000-7000-8000-00000000c001");
  // With only a team id set, the subject must come out as a team.
  row.team_id = team_id;
  row.role = core::Role::operator_;
  row.scope_kind = "tenant";
  row.created_at = created;
  row.review_due = *core::parse_rfc3339("2026-04-01T00:00:00Z");
  row.reviewed_by = kAnn;
  row.reviewed_at = created;
  // The creation time is passed as now, which makes the text independent of the real clock: 1
  // March lies before the review date of 1 April, so due is false although a review date is set.
  // The unset expiry is written as null, not left out.
  EXPECT_EQ(json_of(build_role_binding_view(row, {}, created)),
            R"({"id":"0190c0de-0000-7000-8000-00000000c001","subject_kind":"team",)"
            R"("subject_id":"0190c0de-0000-7000-8000-00000000b001","role":"operator",)"
            R"("scope":{"tenant":true},"created_at":"2026-03-01T10:00:00Z","expires_at":null,)"
            R"("expired":false,"review_due":"2026-04-01T00:00:00Z","due":false,)"
            R"("reviewed_by":"0190c0de-0000-7000-8000-00000000a001",)"
            R"("reviewed_at":"2026-03-01T10:00:00Z"})");
}

TEST(ServiceAccountViews, OwnerIsTheListedTeamsSlugOrNothing) {
  const store::TeamRecord ops = team("ops");
  const std::vector<store::TeamRecord> teams = {team("db"), ops};
  store::ServiceAccountRecord account;
  account.id = kBot;
  account.name = "deploy-bot";
  account.created_at = *core::parse_rfc3339("2026-03-01T10:00:00Z");
  // The tails differ in more than the owner: an absent description drops its key altogether, while
  // an absent owner is written as null.
  struct Case {
    const char* name;
    std::optional<Uuid> owner_team;
    std::optional<std::string> description;
    std::string json_tail;
  } cases[] = {
      {"listed owner", ops.id, "deploys", R"("description":"deploys","owner":"ops",)"},
      {"owner team gone", Uuid::v7(), std::nullopt, R"("owner":null,)"},
      {"no owner", std::nullopt, std::nullopt, R"("owner":null,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one account is reused, so both optional fields are overwritten in each round and nothing
    // carries over from the case before.
    account.owner_team_id = c.owner_team;
    account.description = c.description;
    const ServiceAccountView view = build_service_account_view(account, teams);
    EXPECT_EQ(json_of(view), R"({"id":"0190c0de-0000-7000-8000-00000000a002",)"
                             R"("name":"deploy-bot",)" +
                                 c.json_tail + R"("created_at":"2026-03-01T10:00:00Z"})");
  }
}

TEST(TenantRefViews, CopiesIdSlugAndName) {
  store::TenantRecord tenant;
  tenant.id = kAnn;
  tenant.slug = "acme";
  tenant.display_name = "Acme Inc";
  EXPECT_EQ(json_of(build_tenant_ref(tenant)),
            R"({"id":"0190c0de-0000-7000-8000-00000000a001","slug":"acme",)"
            R"("display_name":"Acme Inc"})");
}

using core::Uuid;
using ::testing::SizeIs;

// Here accounts are inserted with user(), which returns the new id; without a second argument the
// account is expected to be human.
class Actors : public testing::StoreViewsTest {};

TEST_F(Actors, KnownIdsShowTheirKindAndNameUnknownOnesTheirIdText) {
  const Uuid ann = user("Ann");
  const Uuid robot = user("deploy-bot", "service");
  const Uuid gone = Uuid::v7();
  auto t = tx();
  // Five ids but three distinct ones, and gone was never inserted, which leaves the two entries
  // expected below.
  std::vector<Uuid> ids = {ann, robot, ann, gone, ann};
  auto actors = load_actor_map(t, ids);
  ASSERT_THAT(actors, testing::IsOk());
  EXPECT_THAT(*actors, SizeIs(2));  // the unknown id is simply missing

  struct Case {
    Uuid id;
    std::string kind;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{ann, "human", "Ann"},
                                         {robot, "service", "deploy-bot"},
                                         {gone, "human", gone.to_string()}}) {
    const ActorRef ref = resolve_actor(*actors, c.id);
    EXPECT_EQ(ref.id, c.id);
    EXPECT_EQ(ref.kind, c.kind);
    EXPECT_EQ(ref.display_name, c.name);
  }
  EXPECT_EQ(resolve_actor(*actors, std::optional<Uuid>()), std::nullopt);
  // An empty map is enough here, since an unknown id is resolved without any row: its text appears
  // both as the id and as the name.
  EXPECT_EQ(core::to_json(resolve_actor(ActorMap{}, gone)),
            "{\"id\":\"" + gone.to_string() + "\",\"kind\":\"human\",\"display_name\":\"" +
                gone.to_string() + "\"}");
}

// A transaction that already failed refuses every further statement: a
// lookup that sends one fails, one that sends none does not.
TEST_F(Actors, NoIdsSendNoStatement) {
  auto t = tx();
  // The division by zero makes the server abort the transaction. The assertion makes sure of that
  // state first, as the checks below mean nothing without it.
  ASSERT_FALSE(t.execute("SELECT 1 / 0"));
  EXPECT_THAT(load_actor_map(t, std::vector<Uuid>{}), testing::IsOkAnd(SizeIs(0)));
  EXPECT_THAT(load_actor_map(t, std::optional<Uuid>()), testing::IsOkAnd(SizeIs(0)));
  // The counterpart to the two lookups above: in the same transaction a single id is enough to
  // fail, so their success shows that they sent nothing. It also covers the conversion of a
  // database error to status 500 with the code internal.
  auto sent = load_actor_map(t, std::optional<Uuid>(Uuid::v7()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().status, 500);
  EXPECT_EQ(sent.error().code, "internal");
}

}  // namespace
}  // namespace td::api::views
