// The member and team routes through the real management application.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/mgmt/access/routes.hpp"
#include "td-api/mgmt/access/users_schemas.hpp"
#include "td-api/openapi/components.hpp"
#include "td-core/encoding.hpp"
#include "td-core/json_write.hpp"
#include "testing/api_app.hpp"

namespace td::api::mgmt::access {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;

// Fixture for both the member and the team routes. Requests go through the running application as
// a tenant administrator, while the helpers that seed data write straight to the database. Seeding
// leaves no audit events, so a test can compare the whole audit log with the requests it made.
class MemberRoutes : public testing::ApiAppTest {
 protected:
  // The base set-up and the application start come first, then the administrator is seeded. That
  // caller is itself a member of the tenant, so every count of users in the tests below is one
  // higher than the number of members they add.
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    admin = seed_tenant_caller("acme", "admin");
    tenant = *admin.tenant;
  }

  // Adds the administrator's token to the given headers. Tests that act as somebody else use send
  // or get directly, since this helper would send the administrator's token as well.
  HttpReply call(std::string_view method, std::string_view target,
                 std::optional<std::string> body = {}, std::vector<std::string> extra = {}) {
    extra.push_back(admin.bearer());
    return send(method, target, std::move(extra), std::move(body));
  }

  // A local account that is a member of the tenant.
  core::Uuid member(std::string_view subject) {
    // Account and membership are two separate steps; make_user alone gives an account that belongs
    // to no tenant.
    const core::Uuid id = make_user(subject);
    add_member(tenant, id);
    return id;
  }

  // Inserts a team directly, which also allows sources the create route refuses, such as ldap. The
  // slug serves as display name too, since $3 is used twice.
  core::Uuid team(std::string_view slug, std::string_view source = "local",
                  std::optional<std::string> external_id = {}) {
    const core::Uuid id = core::Uuid::v7();
    std::optional<core::Uuid> connection;
    // Only an ldap team gets a connection row, inserted before the team that refers to it. For the
    // other sources the column stays null.
    if (source == "ldap") {
      connection = core::Uuid::v7();
      sql("INSERT INTO connection (id, tenant_id, name, kind) VALUES ($1, $2, $3, 'directory')",
          *connection, tenant, "dir-" + std::string(slug));
    }
    sql("INSERT INTO team (id, tenant_id, slug, display_name, source, external_id, connection_id) "
        "VALUES ($1, $2, $3, $3, $4, $5, $6)",
        id, tenant, slug, source, external_id, connection);
    return id;
  }

  // Skips the route's rules, so a test can put a member into an oidc team, which the route would
  // refuse.
  void join(const core::Uuid& team_id, const core::Uuid& user) {
    sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant,
        team_id, user);
  }

  // Returns the tenant's events in the order they were written. The query runs in platform scope
  // and selects the tenant itself. A failed query throws, because a fatal gtest assertion can't be
  // used in a function that returns a value.
  std::vector<std::pair<std::string, json::value>> audit() {
    std::vector<std::pair<std::string, json::value>> out;
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query(
          "SELECT action, details::text FROM audit_event WHERE tenant_id = $1 ORDER BY seq",
          tenant);
    });
    if (!r) throw std::runtime_error(r.error().message);
    for (const auto& row : *r)
      out.emplace_back(row.get<std::string>(0).value(),
                       json::parse(row.get<std::string>(1).value()));
    return out;
  }

  // The details the handler gave, without the authorization record the
  // audit step adds to every event.
  static json::value own_details(json::value details) {
    // The value was passed by copy, so erasing here leaves the caller's event as it was.
    details.as_object().erase("authz");
    return details;
  }

  std::vector<std::string> audit_actions() {
    std::vector<std::string> out;
    for (auto& [action, details] : audit()) out.push_back(action);
    return out;
  }

  // Throws when the body is not JSON, and so do code_of and detail_of when their member is
  // missing. The test then fails at that request instead of comparing an empty text.
  static json::value body_of(const HttpReply& reply) { return json::parse(reply.body); }
  static std::string code_of(const HttpReply& reply) {
    return std::string(body_of(reply).at("code").as_string());
  }
  static std::string detail_of(const HttpReply& reply) {
    return std::string(body_of(reply).at("detail").as_string());
  }
  // Keeps the order of the page, which is by id and not by subject; a test that expects certain
  // names sorts the result first.
  static std::vector<std::string> subjects(const json::value& page) {
    std::vector<std::string> out;
    for (const auto& item : page.at("items").as_array())
      out.emplace_back(item.at("subject").as_string());
    return out;
  }

  SeededCaller admin;
  core::Uuid tenant;
};

// The route table: order, operations, the one tag and the schemas each
// operation brings along (besides those of its problem answers).
TEST(MemberRouteTable, RoutesCarryTheirOperationsAndSchemas) {
  // The schemas of the problem answers are collected first, so they can be left out of each
  // route's set below and the table needs to name only what is specific to an operation.
  openapi::NamedSchemas problem;
  openapi::add_problem_schemas(problem);
  std::set<std::string> problem_names;
  for (const auto& [name, schema] : problem) problem_names.insert(name);

  // The rows stand in the order of registration and are compared by position, so a route moved in
  // the table fails here too. An empty schema set belongs to the operations that answer without a
  // body.
  struct Row {
    std::string method, path, id;
    std::set<std::string> schemas;
  } expected[] = {
      {"GET", "/api/v1/users", "listUsers", {"UserPage", "User", "UserKind"}},
      {"POST", "/api/v1/users", "addLocalMember", {"AddMember", "User", "UserKind"}},
      {"GET", "/api/v1/users/{id}", "getUser", {"User", "UserKind"}},
      {"PATCH", "/api/v1/users/{id}", "updateMembership", {"MembershipUpdate", "User", "UserKind"}},
      {"GET", "/api/v1/teams", "listTeams", {"TeamPage", "Team", "TeamSource", "User", "UserKind"}},
      {"POST",
       "/api/v1/teams",
       "createTeam",
       {"TeamCreate", "TeamSourceIn", "Team", "TeamSource", "User", "UserKind"}},
      {"GET", "/api/v1/teams/{id}", "getTeam", {"Team", "TeamSource", "User", "UserKind"}},
      {"PATCH",
       "/api/v1/teams/{id}",
       "updateTeam",
       {"TeamUpdate", "Team", "TeamSource", "User", "UserKind"}},
      {"DELETE", "/api/v1/teams/{id}", "deleteTeam", {}},
      {"PUT", "/api/v1/teams/{id}/members/{user_id}", "addTeamMember", {}},
      {"DELETE", "/api/v1/teams/{id}/members/{user_id}", "removeTeamMember", {}},
  };
  // Building the table with a null state works as long as registration only stores the pointer. A
  // route that reads the state while it is being added would break this test.
  const auto router = access_routes(nullptr);
  std::vector<const http::RouteInfo*> ours;
  for (const auto& route : router.routes())
    if (route.path.starts_with("/api/v1/users") || route.path.starts_with("/api/v1/teams"))
      ours.push_back(&route);
  // Fatal on purpose: the loop indexes expected by the position in ours and would run past its end
  // if there were more routes than rows.
  ASSERT_EQ(ours.size(), std::size(expected));
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto& route = *ours[i];
    const auto& row = expected[i];
    EXPECT_EQ(route.method, row.method) << i;
    EXPECT_EQ(route.path, row.path) << i;
    EXPECT_EQ(route.operation.id, row.id) << i;
    EXPECT_EQ(route.operation.tags, std::vector<std::string>{"users-teams"}) << row.id;
    std::set<std::string> names;
    for (const auto& [name, schema] : route.schemas)
      if (!problem_names.contains(name)) names.insert(name);
    EXPECT_EQ(names, row.schemas) << row.id;
  }
}

// The request bodies are read strictly, and their schemas say so.
TEST(MemberRouteTable, RequestBodySchemasAllowNoOtherMembers) {
  const auto router = access_routes(nullptr);
  std::set<std::string> closed;
  for (const auto& route : router.routes()) {
    if (!route.path.starts_with("/api/v1/users") && !route.path.starts_with("/api/v1/teams"))
      continue;
    for (const auto& [name, schema] : route.schemas) {
      // Schemas that are not objects, such as enums, give a null pointer here and are skipped.
      const auto* object = schema.object();
      if (object != nullptr && object->closed) closed.insert(name);
    }
  }
  // The comparison works in both directions. The four request bodies must be closed, and the
  // answer types on the same routes, such as User and Team, must not be, so clients are not told
  // to refuse members added later.
  EXPECT_EQ(closed, (std::set<std::string>{"AddMember", "MembershipUpdate", "TeamCreate",
                                           "TeamUpdate"}));
}

// ------------------------------------------------------------------ users

TEST_F(MemberRoutes, UsersAreWrittenWithEveryFieldAndTheirTeams) {
  const auto ann = member("ann");
  sql("UPDATE app_user SET email = 'ann@example.com', last_login_at = now(), "
      "password_hash = 'secret-hash' WHERE id = $1",
      ann);
  // The teams are created and joined in reverse alphabetical order, so the sorted list expected
  // below can't come from the order of insertion.
  const auto zeta = team("zeta");
  const auto alpha = team("alpha");
  join(zeta, ann);
  join(alpha, ann);
  // Two ways to be disabled: off by its membership, gone by its account. Both have to show the
  // same flag in the answer.
  const auto off = member("off");
  sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", off);
  const auto gone = member("gone");
  sql("UPDATE app_user SET disabled_at = now() WHERE id = $1", gone);
  // The third argument sets the account's kind, which the answer must report as "service" instead
  // of "human".
  const auto robot = make_user("robot", false, "service");
  add_member(tenant, robot);
  // Accounts of no membership here never appear.
  make_user("stranger");

  auto reply = call("GET", "/api/v1/users");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A list carries no tag; only the routes for a single user set one.
  EXPECT_EQ(reply.header("etag"), "");
  // Searches the raw text, so a leak is found under whatever field name it appears. The next line
  // does the same with the name of a column that must not be shown.
  EXPECT_EQ(reply.body.find("secret-hash"), std::string::npos);
  EXPECT_EQ(reply.body.find("platform_admin"), std::string::npos);
  const auto page = body_of(reply);
  EXPECT_TRUE(page.at("next_cursor").is_null());
  std::map<std::string, json::object> by_subject;
  std::vector<std::string> ids;
  for (const auto& item : page.at("items").as_array()) {
    by_subject[std::string(item.at("subject").as_string())] = item.as_object();
    ids.emplace_back(item.at("id").as_string());
  }
  // The page order is the id order, which the cursors depend on: a page starts after the last id
  // of the one before.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Ann, off, gone, robot and the administrator; the stranger has an account but no membership.
  EXPECT_EQ(by_subject.size(), 5u);
  EXPECT_FALSE(by_subject.contains("stranger"));

  const auto& a = by_subject.at("ann");
  std::vector<std::string> keys;
  for (const auto& entry : a) keys.emplace_back(entry.key());
  // A vector and not a set, because the order in which the fields are written is checked as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "issuer", "subject", "email",
                                            "display_name", "teams", "disabled", "last_login_at"}));
  EXPECT_EQ(a.at("kind"), "human");
  EXPECT_EQ(a.at("issuer"), "local");
  EXPECT_EQ(a.at("email"), "ann@example.com");
  EXPECT_EQ(a.at("teams"), json::parse(R"(["alpha","zeta"])"));
  EXPECT_FALSE(a.at("disabled").as_bool());
  EXPECT_TRUE(a.at("last_login_at").is_string());

  const auto& o = by_subject.at("off");
  EXPECT_TRUE(o.at("email").is_null());
  EXPECT_TRUE(o.at("last_login_at").is_null());
  // A user without a team has no entry in the slug map, and this must come out as an empty array,
  // not as null or a missing field.
  EXPECT_EQ(o.at("teams"), json::array());
  EXPECT_TRUE(o.at("disabled").as_bool());
  EXPECT_TRUE(by_subject.at("gone").at("disabled").as_bool());
  EXPECT_EQ(by_subject.at("robot").at("kind"), "service");
}

TEST_F(MemberRoutes, UserPagesFollowTheirCursorsAndClampTheirSize) {
  // Five members with a page size of two give pages of 2, 2 and 1, hence the three pages expected
  // below.
  for (int i = 0; i < 4; ++i) member("m" + std::to_string(i));  // five members with the admin
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    std::string target = "/api/v1/users?limit=2";
    if (cursor) target += "&cursor=" + *cursor;
    auto page = body_of(call("GET", target));
    const auto& items = page.at("items").as_array();
    ASSERT_LE(items.size(), 2u);
    for (const auto& item : items) seen.emplace_back(item.at("id").as_string());
    // A null cursor marks the last page and ends the loop through the empty optional.
    if (page.at("next_cursor").is_null()) {
      cursor.reset();
    } else {
      cursor = std::string(page.at("next_cursor").as_string());
      // The cursor is the last item's id, base64url without padding.
      auto decoded = core::base64url_decode(*cursor);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), seen.back());
    }
    // The bound of ten stops the test if the cursor never ends, for example when each page returns
    // the same one; the page count then fails instead of the test hanging.
    ++pages;
  } while (cursor && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Sorting alone would accept a repeated id, so the set proves that no user appears on two pages.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 5u);

  // Sizes out of range are clamped and not refused: 0 and -5 both act as 1, and 5000 still lists
  // all five. With limit=5 the page is full but nothing follows, so a full page alone must not
  // produce a cursor.
  struct Case {
    std::string query;
    std::size_t items;
    bool more;
  } cases[] = {
      {"", 5, false},
      {"?limit=0", 1, true},
      {"?limit=-5", 1, true},
      {"?limit=5", 5, false},  // exactly the page: no cursor
      {"?limit=5000", 5, false},
  };
  for (const auto& c : cases) {
    auto page = body_of(call("GET", "/api/v1/users" + c.query));
    EXPECT_EQ(page.at("items").as_array().size(), c.items) << c.query;
    EXPECT_EQ(!page.at("next_cursor").is_null(), c.more) << c.query;
  }

  // The first text is not base64url, the second decodes but is no UUID, and the third carries a
  // padding sign; even without it, YQ decodes to "a", which is no id either. All three must look
  // the same to the client.
  for (std::string bad :
       {std::string("!!"), core::base64url_encode(std::string("not-a-uuid")), std::string("YQ=")}) {
    auto reply = call("GET", "/api/v1/users?cursor=" + bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(code_of(reply), "invalid_cursor") << bad;
    EXPECT_EQ(detail_of(reply), "invalid cursor") << bad;
  }
  // A repeated parameter is refused, so neither of the two values wins silently.
  auto twice = call("GET", "/api/v1/users?q=a&q=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(code_of(twice), "invalid_query");
  // A size that is no number is an error, unlike a number out of range, which is clamped.
  EXPECT_EQ(code_of(call("GET", "/api/v1/users?limit=many")), "invalid_query");
}

TEST_F(MemberRoutes, TheSearchTextMatchesLiterally) {
  const auto set_name = [&](const core::Uuid& id, std::string_view name) {
    sql("UPDATE app_user SET display_name = $2 WHERE id = $1", id, name);
  };
  // The names come in pairs. If the underscore in "a_b" worked as a wildcard, the search would
  // find u2 with "axb" as well as u1.
  set_name(member("u1"), "a_b team");
  set_name(member("u2"), "axb team");
  // The same for the percent sign: unescaped, "100%" would also match "1000 sure".
  set_name(member("u3"), "100% sure");
  set_name(member("u4"), "1000 sure");
  // The name holds one backslash, the escape character itself. It has to be doubled in the
  // pattern, or it would escape whatever follows it.
  set_name(member("u5"), R"(back\slash)");
  const auto mail = member("u6");
  sql("UPDATE app_user SET email = 'Someone@Example.COM' WHERE id = $1", mail);

  // The texts are percent-encoded for the URL, so %25 arrives as a percent sign and %5C as a
  // backslash. The cases also show that display name, subject and email are all searched without
  // regard to case.
  struct Case {
    std::string q;  // already escaped for the query string
    std::vector<std::string> subjects;
  } cases[] = {
      {"a_b", {"u1"}},        {"100%25", {"u3"}},
      {"%5C", {"u5"}},        {"example.com", {"u6"}},  // email, case-insensitive
      {"U2", {"u2"}},                                   // subject, case-insensitive
      {"TEAM", {"u1", "u2"}}, {"nobody", {}},
  };
  for (const auto& c : cases) {
    auto reply = call("GET", "/api/v1/users?q=" + c.q);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto found = subjects(body_of(reply));
    // Pages are ordered by id; sorting makes the comparison depend only on which users were found.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.subjects) << c.q;
  }
  // An empty search lists everyone.
  EXPECT_EQ(subjects(body_of(call("GET", "/api/v1/users?q="))).size(), 7u);
}

TEST_F(MemberRoutes, AUserIsReadWithAnEtagThatFollowsItsFields) {
  const auto ann = member("ann");
  auto first = call("GET", "/api/v1/users/" + ann.to_string());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string etag = first.header("etag");
  // 24 characters and the two quotation marks around them. The length is the same for every
  // record, whatever its content.
  ASSERT_EQ(etag.size(), 26u);
  EXPECT_EQ(etag.front(), '"');
  // Reading again without a change must give the same tag, otherwise an If-Match could never
  // succeed.
  EXPECT_EQ(call("GET", "/api/v1/users/" + ann.to_string()).header("etag"), etag);
  // Joining a team changes no column of the user's own row, yet the tag must follow, because the
  // team slugs are part of the record it is computed from.
  join(team("ops"), ann);
  auto joined = call("GET", "/api/v1/users/" + ann.to_string());
  EXPECT_NE(joined.header("etag"), etag);
  EXPECT_EQ(body_of(joined).at("teams"), json::parse(R"(["ops"])"));

  const auto other_tenant = make_tenant("other");
  const auto foreign = make_user("foreign");
  add_member(other_tenant, foreign);
  // A member of another tenant and an id that exists nowhere get the same answer, so a caller
  // can't learn which accounts other tenants have.
  for (const auto& id : {foreign, core::Uuid::v7()}) {
    auto reply = call("GET", "/api/v1/users/" + id.to_string());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(detail_of(reply), "user not found");
  }
  // A malformed id fails while the path is read, before any user is looked up, hence 400 and not
  // 404.
  auto bad = call("GET", "/api/v1/users/not-a-uuid");
  EXPECT_EQ(bad.status, 400);
}

TEST_F(MemberRoutes, ALocalAccountBecomesAMember) {
  const auto carl = make_user("carl");
  sql("UPDATE app_user SET password_hash = 'secret-hash' WHERE id = $1", carl);
  // The username has spaces around it and a tab at its end. The audit details below show "carl",
  // so the trimmed name is what is looked up and recorded.
  auto reply = call("POST", "/api/v1/users", R"({"username":"  carl \t"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.body.find("secret-hash"), std::string::npos);
  const auto user = body_of(reply);
  EXPECT_EQ(user.at("id").as_string(), carl.to_string());
  EXPECT_EQ(user.at("teams"), json::array());
  EXPECT_FALSE(user.at("disabled").as_bool());
  auto events = audit();
  // Exactly one event: the account was seeded directly, and only the request is recorded.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "member.add");
  EXPECT_EQ(own_details(events[0].second), json::parse(R"({"username":"carl","source":"local"})"));
  // A second request finds the member, which shows that the transaction was committed and not
  // merely answered.
  EXPECT_EQ(call("GET", "/api/v1/users/" + carl.to_string()).status, 200);

  // A disabled account can be added and shows so.
  const auto dora = make_user("dora");
  // Only the account is disabled. The new membership itself is enabled, so the flag in the answer
  // must come from the account.
  sql("UPDATE app_user SET disabled_at = now() WHERE id = $1", dora);
  auto disabled = call("POST", "/api/v1/users", R"({"username":"dora"})");
  ASSERT_EQ(disabled.status, 201) << disabled.body;
  EXPECT_TRUE(body_of(disabled).at("disabled").as_bool());
}

TEST_F(MemberRoutes, AddMemberRefusals) {
  // Made before the refusals but used last: one x and 254 y are exactly 255 bytes, the longest
  // name allowed.
  make_user("x" + std::string(254, 'y'));  // 255 bytes
  const auto held = make_user("held");
  add_member(tenant, held);
  // Prepares the case of adding a member whose membership is disabled. It must answer 409 and
  // leave the flag alone.
  sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", held);
  make_user("svc", false, "service");  // issuer "service", not "local"

  // The status tells which step refused. 400 comes from reading the body, for a missing, unknown
  // or wrongly typed field; 422 from the name rules; 404 from the lookup; 409 from the membership
  // check. The lookup is exact in case, so "Held" is not found while "held" exists. The account
  // acme-user is the seeded administrator.
  struct Case {
    std::string body;
    long status;
    std::string code;
    std::string detail;  // empty: not compared
  } cases[] = {
      {R"({"username":""})", 422, "user.invalid_username",
       "username must be non-empty without whitespace"},
      {R"({"username":"   "})", 422, "user.invalid_username", ""},
      {R"({"username":"a b"})", 422, "user.invalid_username", ""},
      {R"({"username":"a\tb"})", 422, "user.invalid_username", ""},
      {R"({"username":"a\u00a0b"})", 422, "user.invalid_username", ""},
      {R"({"username":"a\u0001b"})", 422, "user.invalid_username", ""},
      {R"({"username":"a\u0085b"})", 422, "user.invalid_username", ""},
      {R"({"username":")" + std::string(256, 'z') + R"("})", 422, "user.invalid_username", ""},
      {R"({"username":"nobody"})", 404, "not_found", "local user not found"},
      {R"({"username":"svc"})", 404, "not_found", "local user not found"},
      {R"({"username":"Held"})", 404, "not_found", "local user not found"},
      {R"({"username":"held"})", 409, "member.exists", "already a member of this tenant"},
      {R"({"username":"acme-user"})", 409, "member.exists", ""},
      {R"({})", 400, "invalid_body", ""},
      {R"({"username":"held","source":"x"})", 400, "invalid_body", ""},
      {R"({"username":1})", 400, "invalid_body", ""},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/api/v1/users", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(code_of(reply), c.code) << c.body;
    // The detail is given once for each kind of answer; repeated cases compare only status and
    // code.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(reply), c.detail) << c.body;
    }
  }
  // The disabled membership stays disabled.
  EXPECT_TRUE(body_of(call("GET", "/api/v1/users/" + held.to_string())).at("disabled").as_bool());
  // None of the refused requests may leave an event, also not those that got as far as the lookup.
  EXPECT_TRUE(audit().empty());
  // A name of exactly 255 bytes passes the rules.
  auto longest = call("POST", "/api/v1/users", R"({"username":"x)" + std::string(254, 'y') + "\"}");
  // Together with the 256-byte case above, this fixes the limit from both sides.
  EXPECT_EQ(longest.status, 201) << longest.body;
}

TEST_F(MemberRoutes, WithLocalUsersSwitchedOffNoMemberIsAdded) {
  // The setting is changed after SetUp has already started the application, so start has to run
  // again for it to take effect. The seeded administrator stays in the database and its token
  // still works.
  config_.auth.local_users = false;
  start();
  // The name is blank and would normally give 422. The 404 therefore shows that the setting is
  // tested before the name.
  auto reply = call("POST", "/api/v1/users", R"({"username":" "})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(code_of(reply), "auth.local_disabled");
  EXPECT_EQ(detail_of(reply), "local users are disabled");
}

TEST_F(MemberRoutes, AMembershipIsDisabledAndEnabled) {
  const auto vic = member("vic");
  // The member needs a role and a token of its own, so the test can see the effect on that
  // member's requests and not just on the record.
  bind_role(tenant, vic, "viewer");
  SeededCaller victim;
  victim.token = issue_token(tenant, vic);
  const std::string path = "/api/v1/users/" + vic.to_string();
  const std::string before = call("GET", path).header("etag");

  auto disabled = call("PATCH", path, R"({"disabled":true})", {"If-Match: " + before});
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_TRUE(body_of(disabled).at("disabled").as_bool());
  const std::string after = disabled.header("etag");
  EXPECT_NE(after, before);
  // The tag returned by the change must equal the one of a fresh read, so a client can send its
  // next update without reading first.
  EXPECT_EQ(call("GET", path).header("etag"), after);
  // The member's own requests are refused from now on.
  auto refused = get("/api/v1/tokens", {victim.bearer()});
  // 401 and not 403: the token itself is no longer accepted, before any role is considered.
  EXPECT_EQ(refused.status, 401);

  // Disabling again keeps the time and the tag, and is still recorded.
  auto at = [&] {
    // Reads the column directly, because the API shows only a flag and not the time it was set.
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT disabled_at::text FROM tenant_member WHERE user_id = $1", vic);
    });
    return r.value();
  };
  const std::string since = at();
  // No If-Match is sent here, which also shows that the header is optional.
  auto again = call("PATCH", path, R"({"disabled":true})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.header("etag"), after);
  // The original time is kept. Overwriting it would lose when the member was first shut out,
  // though the answer would look the same.
  EXPECT_EQ(at(), since);

  // A stale tag changes nothing.
  auto stale = call("PATCH", path, R"({"disabled":false})", {"If-Match: " + before});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(code_of(stale), "precondition_failed");
  EXPECT_EQ(detail_of(stale), "If-Match did not match");
  // The refused request wanted to enable the member, so the flag would be false if the tag were
  // checked only after the write.
  EXPECT_TRUE(body_of(call("GET", path)).at("disabled").as_bool());

  auto enabled = call("PATCH", path, R"({"disabled":false})", {"If-Match: " + after});
  ASSERT_EQ(enabled.status, 200);
  EXPECT_FALSE(body_of(enabled).at("disabled").as_bool());
  // The tag depends on the visible fields alone and not on a counter: back in the old state, the
  // member has the old tag again. A tag from before both changes therefore matches once more.
  EXPECT_EQ(enabled.header("etag"), before);
  // The token issued before works again; disabling a membership does not revoke it.
  EXPECT_EQ(get("/api/v1/tokens", {victim.bearer()}).status, 200);

  // Three events for four changes sent so far: the repeated disabling counts, the one with the
  // stale tag does not.
  EXPECT_EQ(audit_actions(),
            (std::vector<std::string>{"member.disable", "member.disable", "member.enable"}));
  EXPECT_EQ(own_details(audit().front().second), json::value(json::object()));

  const auto other_tenant = make_tenant("other");
  const auto foreign = make_user("foreign");
  add_member(other_tenant, foreign);
  // A member of another tenant can't be changed from here and is answered like an unknown id.
  auto missing = call("PATCH", "/api/v1/users/" + foreign.to_string(), R"({"disabled":true})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "user not found");
  // Neither a text in place of the boolean nor a missing field is read as a default.
  EXPECT_EQ(code_of(call("PATCH", path, R"({"disabled":"yes"})")), "invalid_body");
  EXPECT_EQ(code_of(call("PATCH", path, R"({})")), "invalid_body");
}

TEST_F(MemberRoutes, EveryMemberAndTeamRouteNeedsTenantAdministration) {
  // Vera is a real member with the operator role, so the refusals come from the missing permission
  // and not from a missing membership or an invalid token.
  const auto viewer_id = member("vera");
  bind_role(tenant, viewer_id, "operator");
  SeededCaller viewer;
  viewer.token = issue_token(tenant, viewer_id);
  // Belongs to no user or team. The 403 must come before the lookup, or the caller would see 404
  // and could probe for ids.
  const std::string id = core::Uuid::v7().to_string();
  // The bodies are invalid on purpose, one of them not even JSON. A 400 instead of 403 would mean
  // that the body is read before the permission is checked. Vera may not read her own record
  // through this route either.
  struct Case {
    std::string method, target;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", "/api/v1/users", std::nullopt},
      {"POST", "/api/v1/users", "not json"},
      {"GET", "/api/v1/users/" + viewer_id.to_string(), std::nullopt},
      {"PATCH", "/api/v1/users/" + id, "{}"},
      {"GET", "/api/v1/teams", std::nullopt},
      {"POST", "/api/v1/teams", "{}"},
      {"GET", "/api/v1/teams/" + id, std::nullopt},
      {"PATCH", "/api/v1/teams/" + id, "{}"},
      {"DELETE", "/api/v1/teams/" + id, std::nullopt},
      {"PUT", "/api/v1/teams/" + id + "/members/" + id, std::nullopt},
      {"DELETE", "/api/v1/teams/" + id + "/members/" + id, std::nullopt},
  };
  for (const auto& c : cases) {
    // Uses send and not call, which would add the administrator's token.
    auto reply = send(c.method, c.target, {viewer.bearer()}, c.body);
    EXPECT_EQ(reply.status, 403) << c.method << " " << c.target;
    EXPECT_EQ(detail_of(reply), "no role grants tenant.admin") << c.method << " " << c.target;
  }
}

// ------------------------------------------------------------------ teams

TEST_F(MemberRoutes, TeamSlugsAndCreateBodies) {
  // The cases run in order against one database, and the last depends on the first: slug "a"
  // exists by then. Slugs of 63 characters pass and 64 fail; a hyphen may end a slug but not start
  // it. For an oidc team a missing, null or empty external_id is refused alike, while the source
  // ldap already fails when the body is read.
  struct Case {
    std::string body;
    long status;
    std::string code;  // empty on success
    std::string detail;
  } cases[] = {
      {R"({"slug":"a","display_name":"A"})", 201, "", ""},
      {R"({"slug":"1-ops","display_name":"Ops"})", 201, "", ""},
      {R"({"slug":")" + std::string(63, 'x') + R"(","display_name":"X"})", 201, "", ""},
      {R"({"slug":"trailing-","display_name":"T"})", 201, "", ""},
      {R"({"slug":"","display_name":"E"})", 422, "team.invalid_slug",
       "slug must match ^[a-z0-9][a-z0-9-]{0,62}$"},
      {R"({"slug":"-lead","display_name":"L"})", 422, "team.invalid_slug", ""},
      {R"({"slug":"Upper","display_name":"U"})", 422, "team.invalid_slug", ""},
      {R"({"slug":"under_score","display_name":"U"})", 422, "team.invalid_slug", ""},
      {R"({"slug":"ümlaut","display_name":"U"})", 422, "team.invalid_slug", ""},
      {R"({"slug":")" + std::string(64, 'x') + R"(","display_name":"X"})", 422, "team.invalid_slug",
       ""},
      {R"({"slug":"blank","display_name":"   "})", 422, "team.invalid_display_name",
       "display_name must not be empty"},
      {R"({"slug":"sso","display_name":"S","source":"oidc"})", 422, "team.external_id_required",
       "an oidc team needs the external_id of its group"},
      {R"({"slug":"sso","display_name":"S","source":"oidc","external_id":""})", 422,
       "team.external_id_required", ""},
      {R"({"slug":"sso","display_name":"S","source":"oidc","external_id":null})", 422,
       "team.external_id_required", ""},
      {R"({"slug":"dir","display_name":"D","source":"ldap"})", 400, "invalid_body", ""},
      {R"({"slug":"dir","display_name":"D","members":[]})", 400, "invalid_body", ""},
      {R"({"display_name":"D"})", 400, "invalid_body", ""},
      {R"({"slug":"a","display_name":"Again"})", 409, "team.exists", "team a exists"},
  };
  for (const auto& c : cases) {
    auto reply = call("POST", "/api/v1/teams", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    // A successful answer is a team and has no code or detail to compare.
    if (c.code.empty()) continue;
    EXPECT_EQ(code_of(reply), c.code) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(reply), c.detail) << c.body;
    }
  }
  // One event for each of the four cases that answer 201, none for the refused ones.
  EXPECT_EQ(audit_actions().size(), 4u);
}

TEST_F(MemberRoutes, ATeamIsCreatedAsAsked) {
  // An explicit null for the source acts like a missing one and gives a local team. The spaces
  // around the name are there to show below that they are kept.
  auto plain =
      call("POST", "/api/v1/teams", R"({"slug":"ops","display_name":" Ops ","source":null})");
  ASSERT_EQ(plain.status, 201) << plain.body;
  // Creating sets no tag; a client reads the team once to get one.
  EXPECT_EQ(plain.header("etag"), "");
  const auto team = body_of(plain);
  const auto id = core::Uuid::parse(std::string(team.at("id").as_string()));
  ASSERT_TRUE(id.has_value());
  // The high half of byte 6 of a UUID is its version, so this checks for version 7, whose ids grow
  // with time.
  EXPECT_EQ(id->bytes[6] >> 4, 7);
  // The name is stored as sent. Trimming serves only the test for a blank name, which "   " fails.
  EXPECT_EQ(team.at("display_name"), " Ops ");
  EXPECT_EQ(team.at("source"), "local");
  EXPECT_TRUE(team.at("external_id").is_null());
  EXPECT_EQ(team.at("members"), json::array());

  auto sso = call("POST", "/api/v1/teams",
                  R"({"slug":"sso","display_name":"S","source":"oidc","external_id":"grp-1"})");
  ASSERT_EQ(sso.status, 201) << sso.body;
  EXPECT_EQ(body_of(sso).at("source"), "oidc");
  auto tagged =
      call("POST", "/api/v1/teams", R"({"slug":"tagged","display_name":"T","external_id":"g"})");
  // A local team may have an external_id too; giving one does not turn the team into an oidc team.
  EXPECT_EQ(body_of(tagged).at("external_id"), "g");
  EXPECT_EQ(body_of(tagged).at("source"), "local");

  auto events = audit();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "team.create");
  // The external_id is written as null and not left out, so events of every source have the same
  // fields.
  EXPECT_EQ(own_details(events[0].second),
            json::parse(R"({"slug":"ops","source":"local","external_id":null})"));
  EXPECT_EQ(own_details(events[1].second),
            json::parse(R"({"slug":"sso","source":"oidc","external_id":"grp-1"})"));
}

TEST_F(MemberRoutes, TeamsAreListedBySlugPageByPage) {
  // A tenant without teams gets an empty array and no cursor, not an error.
  auto empty = body_of(call("GET", "/api/v1/teams"));
  EXPECT_EQ(empty.at("items"), json::array());
  EXPECT_TRUE(empty.at("next_cursor").is_null());
  // Created out of alphabetical order, so the order of the pages can only come from the slugs.
  team("delta", "local", "ext");
  team("alpha");
  team("charlie");
  // Bravo gets a member so that the check below means something: the list leaves out the members
  // field even for a team that has some.
  join(team("bravo"), admin.user);

  // The unknown parameter is ignored, whereas a bad value of a known one is refused at the end of
  // this test.
  auto first = body_of(call("GET", "/api/v1/teams?limit=3&other=1"));
  const auto& items = first.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("slug"), "alpha");
  EXPECT_EQ(items[2].at("slug"), "charlie");
  EXPECT_FALSE(items[1].as_object().contains("members"));
  EXPECT_TRUE(items[0].at("external_id").is_null());
  ASSERT_TRUE(first.at("next_cursor").is_string());
  // Teams are paged by slug, so the cursor is the last slug shown, in base64url, unlike the user
  // list, which uses ids.
  EXPECT_EQ(std::string(first.at("next_cursor").as_string()),
            core::base64url_encode(std::string("charlie")));
  auto second = body_of(call(
      "GET", "/api/v1/teams?limit=3&cursor=" + std::string(first.at("next_cursor").as_string())));
  ASSERT_EQ(second.at("items").as_array().size(), 1u);
  EXPECT_EQ(second.at("items").at(0).at("slug"), "delta");
  EXPECT_EQ(second.at("items").at(0).at("external_id"), "ext");
  EXPECT_TRUE(second.at("next_cursor").is_null());

  // Any text is a cursor: the page starts after it.
  auto after =
      body_of(call("GET", "/api/v1/teams?cursor=" + core::base64url_encode(std::string("b"))));
  // No team is called "b". The page starts with the first slug greater than it, so a cursor stays
  // usable after its team was deleted.
  EXPECT_EQ(after.at("items").at(0).at("slug"), "bravo");
  // Four teams and a limit of four: the page is full, but nothing follows it.
  EXPECT_TRUE(body_of(call("GET", "/api/v1/teams?limit=4")).at("next_cursor").is_null());
  EXPECT_EQ(body_of(call("GET", "/api/v1/teams?limit=-5")).at("items").as_array().size(), 1u);
  // Decoded from the URL this is two slashes, which belong to plain base64 but not to base64url.
  auto bad = call("GET", "/api/v1/teams?cursor=%2F%2F");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(code_of(bad), "invalid_cursor");
  EXPECT_EQ(code_of(call("GET", "/api/v1/teams?limit=x")), "invalid_query");
}

TEST_F(MemberRoutes, ATeamIsReadWithItsMembers) {
  const auto ops = team("ops");
  // The user b is made before a, so the order by id expected below is not the alphabetical one.
  const auto b = member("b");
  const auto a = member("a");
  // A disabled membership does not end the team membership; the member stays in the list and shows
  // the flag.
  sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", b);
  join(ops, b);
  join(ops, a);
  // A second team for one member. Each member's own list names all their teams in the tenant, not
  // just the one being read.
  join(team("zed"), a);
  auto reply = call("GET", "/api/v1/teams/" + ops.to_string());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = body_of(reply);
  const auto& members = body.at("members").as_array();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_LT(std::string(members[0].at("id").as_string()),
            std::string(members[1].at("id").as_string()));
  for (const auto& m : members) {
    // Members are picked by subject, so these checks don't depend on their position.
    if (m.at("subject") == "a") {
      EXPECT_EQ(m.at("teams"), json::parse(R"(["ops","zed"])"));
    }
    if (m.at("subject") == "b") {
      EXPECT_TRUE(m.at("disabled").as_bool());
    }
  }
  const std::string etag = reply.header("etag");
  EXPECT_EQ(etag.size(), 26u);
  EXPECT_EQ(call("GET", "/api/v1/teams/" + ops.to_string()).header("etag"), etag);
  // A member's own data is part of the tag.
  sql("UPDATE app_user SET last_login_at = now() WHERE id = $1", a);
  // The tag covers the whole answer, members included, so a login of one member is enough to make
  // a team's tag stale.
  EXPECT_NE(call("GET", "/api/v1/teams/" + ops.to_string()).header("etag"), etag);

  auto other = make_tenant("other");
  const auto foreign = core::Uuid::v7();
  // The other tenant's team has the same slug, so only the tenant can tell the two apart.
  sql("INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES ($1, $2, 'ops', 'x', "
      "'local')",
      foreign, other);
  auto missing = call("GET", "/api/v1/teams/" + foreign.to_string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "team not found");
  // The path takes an id. A slug is refused as malformed even though a team of that name exists.
  EXPECT_EQ(call("GET", "/api/v1/teams/ops").status, 400);
}

TEST_F(MemberRoutes, TeamUpdatesByTheirSource) {
  // One team for each source, because the source decides which fields may change.
  const auto local = team("loc", "local", "old");
  const auto sso = team("sso", "oidc", "grp");
  const auto dir = team("dir", "ldap", "cn=dir");
  // The unknown ids show the order of checks: a blank name gives 422 before the team is looked up,
  // and only an otherwise valid body gets as far as 404. An oidc team can't lose its external_id
  // through null, yet an empty text is accepted here, unlike on creation. A directory team may be
  // renamed but keeps its group. The cases run in order and change the same three teams.
  struct Case {
    core::Uuid team;
    std::string body;
    long status;
    std::string code;
    std::string detail;
  } cases[] = {
      {local, R"({"display_name":"   "})", 422, "team.invalid_display_name",
       "display_name must not be empty"},
      {core::Uuid::v7(), R"({"display_name":" "})", 422, "team.invalid_display_name", ""},
      {core::Uuid::v7(), R"({})", 404, "not_found", "team not found"},
      {local, R"({"slug":"new"})", 400, "invalid_body", ""},
      {sso, R"({"external_id":null})", 422, "team.external_id_required",
       "an oidc team needs the external_id of its group"},
      {dir, R"({"external_id":null})", 409, "team.synced",
       "a directory connection sets this team's group"},
      {dir, R"({"external_id":"cn=x"})", 409, "team.synced", ""},
      {sso, R"({"external_id":""})", 200, "", ""},
      {dir, R"({"display_name":"Directory"})", 200, "", ""},
      {local, R"({"external_id":null})", 200, "", ""},
  };
  for (const auto& c : cases) {
    auto reply = call("PATCH", "/api/v1/teams/" + c.team.to_string(), c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    if (c.code.empty()) continue;
    EXPECT_EQ(code_of(reply), c.code) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(reply), c.detail) << c.body;
    }
  }
  // Read back with new requests, so that stored values and not just the answers are checked.
  EXPECT_EQ(body_of(call("GET", "/api/v1/teams/" + sso.to_string())).at("external_id"), "");
  auto dir_now = body_of(call("GET", "/api/v1/teams/" + dir.to_string()));
  EXPECT_EQ(dir_now.at("display_name"), "Directory");
  // Both refused changes to the group left the old value in place.
  EXPECT_EQ(dir_now.at("external_id"), "cn=dir");
  EXPECT_TRUE(
      body_of(call("GET", "/api/v1/teams/" + local.to_string())).at("external_id").is_null());

  auto events = audit();
  // Three successful updates, three events; the seven refusals left none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "team.update");
  // A field missing from the request is recorded as null. The event of a clearing null and that of
  // an untouched field therefore look the same.
  EXPECT_EQ(own_details(events[0].second),
            json::parse(R"({"display_name":null,"external_id":""})"));
  EXPECT_EQ(own_details(events[1].second),
            json::parse(R"({"display_name":"Directory","external_id":null})"));
}

TEST_F(MemberRoutes, TeamUpdatesHonourIfMatch) {
  const auto ops = team("ops");
  const std::string path = "/api/v1/teams/" + ops.to_string();
  const std::string etag = call("GET", path).header("etag");
  // Cuts the quotation marks off both ends; the table below sends the tag in this form as well.
  const std::string bare = etag.substr(1, etag.size() - 2);

  // An empty update changes nothing but is recorded.
  auto same = call("PATCH", path, "{}", {"If-Match: " + etag});
  ASSERT_EQ(same.status, 200) << same.body;
  // Nothing changed, so the tag the client holds stays valid.
  EXPECT_EQ(same.header("etag"), etag);
  EXPECT_EQ(body_of(same).at("members"), json::array());
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"team.update"});

  // The star matches any existing team, and the tag is accepted with or without its quotation
  // marks. The weak form is refused even though its text is the same, as If-Match compares
  // strongly. The body is empty each time, so the tag stays the same from case to case.
  struct Case {
    std::string if_match;
    long status;
  } cases[] = {{"*", 200}, {etag, 200}, {bare, 200}, {"W/" + etag, 412}, {"\"0\"", 412}};
  for (const auto& c : cases) {
    auto reply = call("PATCH", path, "{}", {"If-Match: " + c.if_match});
    EXPECT_EQ(reply.status, c.status) << c.if_match;
    if (c.status == 412) {
      EXPECT_EQ(detail_of(reply), "If-Match did not match");
    }
  }

  // The stale tag's answer is one the operation lists.
  EXPECT_TRUE(update_team_operation().responses.contains("412"));

  // Members joining change the tag.
  join(ops, member("m"));
  // The tag was read before the member joined. A client that saw the team without this member must
  // read it again before it can rename it.
  auto stale = call("PATCH", path, R"({"display_name":"Ops"})", {"If-Match: " + etag});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(code_of(stale), "precondition_failed");
  // The same change without the header goes through.
  auto renamed = call("PATCH", path, R"({"display_name":"Ops"})");
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(body_of(renamed).at("display_name"), "Ops");
  EXPECT_EQ(body_of(renamed).at("members").as_array().size(), 1u);
  // The answer to an update includes the members, so its tag equals that of a full read.
  EXPECT_EQ(renamed.header("etag"), call("GET", path).header("etag"));
}

TEST_F(MemberRoutes, ATeamInUseIsNotDeleted) {
  const auto ops = team("ops");
  const std::string path = "/api/v1/teams/" + ops.to_string();
  // Both bindings belong to the administrator and are limited to this team by scope_team_id. The
  // team is the scope here and not the holder of the role, and that is what blocks the deletion.
  for (std::string_view role : {"viewer", "operator"}) {
    sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
        "VALUES ($1, $2, $3, $4::role_name, 'owner', $5)",
        core::Uuid::v7(), tenant, admin.user, role, ops);
  }
  // The blob and the two revisions are there for the objects below, which name this hash and are
  // valid from revision 1 or until revision 2.
  sql("INSERT INTO spec_blob (tenant_id, hash, content) VALUES ($1, '\\x00', '\\x00')", tenant);
  for (int rev : {1, 2})
    sql("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES ($1, $2, '\\x00', "
        "'m')",
        tenant, static_cast<std::int64_t>(rev));
  // Objects name their owner by slug and not by id, so deleting the team would leave them with an
  // owner that does not exist. With no valid_to these three are current.
  for (std::string name : {"one", "two", "three"})
    sql("INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, valid_from) "
        "VALUES ($1, 'Target', $2, $2, '\\x00', 'ops', 1)",
        tenant, name);
  // An object of the past does not count.
  sql("INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, valid_from, "
      "valid_to) VALUES ($1, 'Target', 'old', 'old', '\\x00', 'ops', 1, 2)",
      tenant);

  // Both obstacles exist at this point, and the bindings are reported first. They are removed
  // below to reach the check of the objects.
  auto bound = call("DELETE", path);
  EXPECT_EQ(bound.status, 409);
  EXPECT_EQ(code_of(bound), "team.in_use");
  EXPECT_EQ(detail_of(bound), "2 role binding(s) are scoped to team ops");
  sql("DELETE FROM role_binding WHERE scope_team_id = $1", ops);
  auto owned = call("DELETE", path);
  EXPECT_EQ(owned.status, 409);
  // Four objects name the team, but the one with a valid_to is not counted.
  EXPECT_EQ(detail_of(owned), "3 spec object(s) are owned by team ops");
  EXPECT_TRUE(audit().empty());

  const auto dir = team("dir", "ldap", "cn=dir");
  auto synced = call("DELETE", "/api/v1/teams/" + dir.to_string());
  // This team is neither a scope nor an owner; its source alone forbids the deletion.
  EXPECT_EQ(synced.status, 409);
  EXPECT_EQ(code_of(synced), "team.synced");
  EXPECT_EQ(detail_of(synced), "a directory connection maps this team; remove the mapping first");
  auto missing = call("DELETE", "/api/v1/teams/" + core::Uuid::v7().to_string());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "team not found");
}

TEST_F(MemberRoutes, DeletingATeamTakesItsMembersAndBindings) {
  const auto ops = team("ops");
  const auto m = member("m");
  join(ops, m);
  // Here the team holds the role through team_id, unlike the scope bindings in the test above.
  // Such a binding does not block the deletion and goes away with the team.
  sql("INSERT INTO role_binding (id, tenant_id, team_id, role, scope_kind) "
      "VALUES ($1, $2, $3, 'viewer', 'tenant')",
      core::Uuid::v7(), tenant, ops);
  auto deleted = call("DELETE", "/api/v1/teams/" + ops.to_string());
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_EQ(call("GET", "/api/v1/teams/" + ops.to_string()).status, 404);
  // The member remains in the tenant and has only lost the team.
  EXPECT_EQ(body_of(call("GET", "/api/v1/users/" + m.to_string())).at("teams"), json::array());
  auto events = audit();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "team.delete");
  // The slug is recorded because the team can no longer be looked up by its id afterwards.
  EXPECT_EQ(own_details(events[0].second), json::parse(R"({"slug":"ops"})"));
  // Counted in the database, so that no binding is left behind that points to a deleted team.
  auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
    return tx.query_value<std::int64_t>("SELECT count(*) FROM role_binding WHERE team_id = $1",
                                        ops);
  });
  EXPECT_EQ(r.value(), 0);
}

// ------------------------------------------------------------ team members

TEST_F(MemberRoutes, MembersOfLocalTeamsAreAddedAndRemoved) {
  const auto ops = team("ops");
  const auto m = member("m");
  sql("UPDATE tenant_member SET disabled_at = now() WHERE user_id = $1", m);  // still a member
  const std::string path = "/api/v1/teams/" + ops.to_string() + "/members/" + m.to_string();
  auto added = call("PUT", path);
  ASSERT_EQ(added.status, 204) << added.body;
  // Adding a member twice is no error, so a client may repeat the request after a lost answer.
  EXPECT_EQ(call("PUT", path).status, 204);
  EXPECT_EQ(body_of(call("GET", "/api/v1/users/" + m.to_string())).at("teams"),
            json::parse(R"(["ops"])"));
  EXPECT_EQ(call("DELETE", path).status, 204);
  auto again = call("DELETE", path);
  // Removing is different: the second attempt reports that there was nothing to remove.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail_of(again), "team member not found");

  auto events = audit();
  // The repeated PUT is recorded although it changed nothing, while the failed DELETE is not.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "team.member_add");
  EXPECT_EQ(events[1].first, "team.member_add");
  EXPECT_EQ(events[2].first, "team.member_remove");
  EXPECT_EQ(own_details(events[2].second),
            json::parse(R"({"slug":"ops","user_id":")" + m.to_string() + R"("})"));
}

TEST_F(MemberRoutes, TeamMemberChangeRefusalsInTheirOrder) {
  const auto local = team("loc");
  const auto sso = team("sso", "oidc", "grp");
  const auto dir = team("dir", "ldap", "cn=dir");
  const auto human = member("h");
  const auto robot = make_user("robot", false, "service");
  add_member(tenant, robot);
  // The human is already in the oidc team, so the refused DELETE below is about the team's source
  // and not about a missing member.
  join(sso, human);
  const auto other_tenant = make_tenant("other");
  const auto foreign = make_user("foreign");
  add_member(other_tenant, foreign);
  const auto nobody = core::Uuid::v7();

  // Each case breaks one rule or two, and the answer shows which is tested first: the team, then
  // the user, then the team's source, then the kind of account. With both ids unknown the team is
  // reported; a service account in an oidc team gets the answer about the source.
  struct Case {
    core::Uuid team, user;
    long status;
    std::string code, detail;
  } cases[] = {
      {nobody, nobody, 404, "not_found", "team not found"},
      {local, nobody, 404, "not_found", "user not found"},
      {local, foreign, 404, "not_found", "user not found"},
      {dir, human, 409, "team.not_local", "members of directory teams come from their group"},
      {sso, human, 409, "team.not_local", "members of oidc teams are synced at login"},
      {sso, robot, 409, "team.not_local", "members of oidc teams are synced at login"},
      {local, robot, 422, "team.service_account",
       "service accounts are bound directly, not through teams"},
  };
  // Both methods must refuse with the same answers in the same order.
  for (const char* method : {"PUT", "DELETE"}) {
    for (const auto& c : cases) {
      auto reply =
          call(method, "/api/v1/teams/" + c.team.to_string() + "/members/" + c.user.to_string());
      EXPECT_EQ(reply.status, c.status) << method << " " << c.detail;
      EXPECT_EQ(code_of(reply), c.code) << method << " " << c.detail;
      EXPECT_EQ(detail_of(reply), c.detail) << method;
    }
  }
  // This pair passes all the checks above, so only now does the missing team membership show. A
  // PUT for it would succeed, which is why it is not in the table.
  auto not_in =
      call("DELETE", "/api/v1/teams/" + local.to_string() + "/members/" + human.to_string());
  EXPECT_EQ(not_in.status, 404);
  EXPECT_EQ(detail_of(not_in), "team member not found");
  EXPECT_EQ(call("PUT", "/api/v1/teams/" + local.to_string() + "/members/x").status, 400);
  EXPECT_TRUE(audit().empty());
}

TEST_F(MemberRoutes, ANewTeamMemberHoldsTheTeamsRolesFromItsNextRequest) {
  const auto admins = team("admins");
  sql("INSERT INTO role_binding (id, tenant_id, team_id, role, scope_kind) "
      "VALUES ($1, $2, $3, 'admin', 'tenant')",
      core::Uuid::v7(), tenant, admins);
  // The token is issued before the member joins the team and is not renewed, so the change from
  // 403 to 200 shows that roles are worked out for each request and not stored in the token.
  const auto m = member("m");
  SeededCaller newcomer;
  newcomer.token = issue_token(tenant, m);
  EXPECT_EQ(get("/api/v1/users", {newcomer.bearer()}).status, 403);
  ASSERT_EQ(call("PUT", "/api/v1/teams/" + admins.to_string() + "/members/" + m.to_string()).status,
            204);
  EXPECT_EQ(get("/api/v1/users", {newcomer.bearer()}).status, 200);
}

// An administrator may join a team that holds roles, as they may grant
// themselves a role.
TEST_F(MemberRoutes, AnAdministratorJoinsTeamsThatHoldRolesAndAppointsOthers) {
  const auto keepers = team("keepers");
  // The expiry is pasted into the statement as SQL and not bound as a parameter, so that it can be
  // an expression such as now() minus an hour. By default it is NULL, a binding that does not
  // expire.
  const auto bind_team = [&](const core::Uuid& team_id, std::string_view role,
                             std::string_view expires = "NULL") {
    sql("INSERT INTO role_binding (id, tenant_id, team_id, role, scope_kind, expires_at) "
        "VALUES ($1, $2, $3, $4::role_name, 'tenant', " +
            std::string(expires) + ")",
        core::Uuid::v7(), tenant, team_id, role);
  };
  bind_team(keepers, "secret-admin");
  const auto viewers = team("viewers");
  bind_team(viewers, "viewer");
  const auto lapsed = team("lapsed");
  // Expired an hour ago, so the binding row still exists but no longer grants its role.
  bind_team(lapsed, "secret-admin", "now() - interval '1 hour'");
  const auto plain = team("plain");
  const auto m = member("m");
  const auto add = [&](const core::Uuid& team_id, const core::Uuid& user) {
    return call("PUT", "/api/v1/teams/" + team_id.to_string() + "/members/" + user.to_string());
  };

  // The administrator adds both themselves and another member, to teams with a strong role, a weak
  // role, an expired one and none. All six must succeed.
  struct Case {
    core::Uuid team, user;
    long status;
    std::string detail;
  } cases[] = {
      {keepers, admin.user, 204, ""},
      {keepers, m, 204, ""},  // an administrator appoints others to any role
      {viewers, admin.user, 204, ""},
      {viewers, m, 204, ""},
      {lapsed, m, 204, ""},          // an expired binding grants nothing
      {plain, admin.user, 204, ""},  // a team without roles widens nothing
  };
  for (const auto& c : cases) {
    auto reply = add(c.team, c.user);
    EXPECT_EQ(reply.status, c.status) << c.detail << " " << reply.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(code_of(reply), "authz.denied");
      EXPECT_EQ(detail_of(reply), c.detail);
    }
  }
  // One event for each of the six additions.
  EXPECT_EQ(audit_actions().size(), 6u);
  // Taking a member out of a team that holds a role needs no more than adding one did.
  EXPECT_EQ(
      call("DELETE", "/api/v1/teams/" + viewers.to_string() + "/members/" + m.to_string()).status,
      204);
}

}  // namespace
}  // namespace td::api::mgmt::access
