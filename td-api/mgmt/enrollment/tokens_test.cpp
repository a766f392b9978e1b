// The enrollment token routes through the real management application.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/agent/credential_cache.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/time.hpp"
#include "testing/api_app.hpp"
#include "testing/enrollment_routes.hpp"
#include "testing/store_fixture.hpp"

namespace td::api::mgmt::enrollment {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;

// Runs each request against the application and a database. Tests look at both the HTTP answer and
// the stored rows; a request made without naming a caller is the tenant administrator's.
class EnrollmentTokenRoutes : public testing::EnrollmentRoutesTest {
 protected:
  EnrollmentTokenRoutes() : EnrollmentRoutesTest("/api/v1/enrollment-tokens") {}

  // The two slashes at the end are deliberate: the creation test expects the address without them.
  void configure() override { config_.server.agent_url = "https://agents.example:8444//"; }

  // A member of the tenant holding `role` tenant-wide, with a token.
  SeededCaller member(std::string_view name, std::string_view role,
                      std::string_view kind = "human") {
    // The role is bound after the user joined the tenant, and the returned caller carries a token
    // of its own, so its requests are judged by `role` alone.
    SeededCaller c;
    c.tenant = tenant;
    c.user = make_user(name, false, kind);
    add_member(tenant, c.user);
    bind_role(tenant, c.user, role);
    c.token = issue_token(tenant, c.user);
    return c;
  }

  // Inserts a team directly, with the slug as its display name too. Without `member` the team
  // exists but nobody belongs to it, which is what the unknown-team case needs.
  core::Uuid team(std::string_view slug, std::optional<core::Uuid> member = std::nullopt) {
    const core::Uuid id = core::Uuid::v7();
    sql("INSERT INTO team (id, tenant_id, slug, display_name, source) "
        "VALUES ($1, $2, $3, $3, 'local')",
        id, tenant, slug);
    if (member)
      sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant, id,
          *member);
    return id;
  }
};

// Follows one token through the answer, its row, the list and the audit event, to show that the
// text appears in the first of these only.
TEST_F(EnrollmentTokenRoutes, CreatedTokenIsShownOnceAndStoredOnlyAsDigestAndPrefix) {
  auto created = create(R"({"name":"  web  ","agent_kind":"vector","labels":{"env":"prod"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto answer = body_of(created).as_object();
  const std::string token(answer.at("token").as_string());
  // The generated part is 52 characters of the lowercase base32 alphabet, so the whole text has
  // 56.
  EXPECT_TRUE(std::regex_match(token, std::regex("tdn_[a-z2-7]{52}"))) << token;
  EXPECT_EQ(answer.at("prefix"), json::value(token.substr(0, 8)));
  EXPECT_EQ(answer.at("agent_url"), "https://agents.example:8444");
  const std::string id(answer.at("id").as_string());
  // Compared as text and not as parsed JSON, which pins the order of the fields and the defaults
  // of a short body. It stops at `created_at`, whose value the test cannot know; the end of the
  // body is checked separately.
  const std::string expected_head =
      R"({"name":"web","agent_kind":"vector","labels":{"env":"prod"},"host_kind":"server",)"
      R"("host_availability":"always_on","owner":null,"mode":"enroll","requires_approval":false,)"
      R"("max_uses":null,"expires_at":null,"id":")" +
      id + R"(","prefix":")" + token.substr(0, 8) + R"(","uses":0,"revoked":false,"created_at":)";
  EXPECT_TRUE(created.body.starts_with(expected_head)) << created.body;
  EXPECT_TRUE(created.body.ends_with(R"(,"token":")" + token +
                                     R"(","agent_url":"https://agents.example:8444"})"))
      << created.body;

  // The digest is taken over the token exactly as answered, prefix included.
  EXPECT_EQ(text("SELECT encode(token_hash, 'hex') FROM enrollment_token WHERE id = $1::uuid", id),
            core::hex_encode(core::sha256(token)));
  EXPECT_EQ(text("SELECT created_by::text FROM enrollment_token WHERE id = $1::uuid", id),
            admin.user.to_string());

  // The audit details are the fifteen fields of the listed record.
  auto list = get("/api/v1/enrollment-tokens", {admin.bearer()});
  ASSERT_EQ(list.status, 200) << list.body;
  const auto items = body_of(list).at("items").as_array();
  ASSERT_EQ(items.size(), 1u);
  // A field added to or dropped from the record changes this count, as well as the expected head
  // above.
  EXPECT_EQ(items[0].as_object().size(), 15u);
  // Cutting the answer before `token` and closing the brace must give the listed item byte for
  // byte: the creation adds its two fields at the end and changes none of the others.
  EXPECT_EQ(created.body.substr(0, created.body.find(R"(,"token":)")) + "}",
            json::serialize(items[0]));
  auto details = json::parse(text("SELECT details::text FROM audit_event WHERE tenant_id = $1 "
                                  "AND action = 'enrollment_token.create'",
                                  tenant))
                     .as_object();
  details.erase("authz");  // the deciding bindings, which every audit event carries
  // Only the deciding bindings were removed, so the details hold the same values as the list shows
  // and nothing more.
  EXPECT_EQ(json::value(details), items[0]);

  // The text is nowhere in the database.
  EXPECT_EQ(text("SELECT count(*)::text FROM audit_event WHERE details::text LIKE '%' || $1 || '%'",
                 token.substr(8)),
            "0");
  // Searches for the text from its ninth character on, because the first eight are the prefix,
  // which the list does show.
  EXPECT_EQ(list.body.find(token.substr(8)), std::string::npos);
}

// Sends the same body and key twice. Replaying the first answer would mean storing the secret, so
// the second request makes a new token and no key is recorded.
TEST_F(EnrollmentTokenRoutes, RepeatedKeyMakesAnotherTokenAndKeepsNothing) {
  auto first = create(R"({"name":"web","agent_kind":"vector"})", nullptr, {"Idempotency-Key: k1"});
  auto second = create(R"({"name":"web","agent_kind":"vector"})", nullptr, {"Idempotency-Key: k1"});
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_NE(body_of(first).at("token"), body_of(second).at("token"));
  EXPECT_EQ(text("SELECT count(*)::text FROM idempotency_key"), "0");
}

// Shows what a creation fills in for fields left out or null, and that a given value wins over the
// default of its mode.
TEST_F(EnrollmentTokenRoutes, DefaultsAndModes) {
  struct Case {
    std::string body;
    std::string host_kind, mode;
  };
  // The first two cases differ only in `host_kind`: a connector token gets `pod` by default and
  // keeps `server` when asked for it. The fourth sends an explicit null mode, which reads as
  // `enroll`.
  const Case cases[] = {
      {R"({"name":"c","agent_kind":"vector","mode":"connector"})", "pod", "connector"},
      {R"({"name":"c","agent_kind":"vector","mode":"connector","host_kind":"server"})", "server",
       "connector"},
      {R"({"name":"t","agent_kind":"telegraf","mode":"class","host_kind":"client"})", "client",
       "class"},
      {R"({"name":"a","agent_kind":"alloy","mode":null})", "server", "enroll"},
      {R"({"name":"e","agent_kind":"elastic-agent","host_availability":"intermittent",)"
       R"("requires_approval":true,"max_uses":1,"expires_at":"2999-01-01T00:00:00Z"})",
       "server", "enroll"},
  };
  for (const auto& c : cases) {
    auto r = create(c.body);
    ASSERT_EQ(r.status, 201) << c.body << "\n" << r.body;
    const auto answer = body_of(r).as_object();
    EXPECT_EQ(answer.at("host_kind"), json::value(c.host_kind)) << c.body;
    EXPECT_EQ(answer.at("mode"), json::value(c.mode)) << c.body;
    EXPECT_EQ(answer.at("labels"), json::object{}) << c.body;
  }
  // Posts the last body a second time to look at its optional fields. Names need not be unique, so
  // this makes another token.
  auto last = body_of(create(cases[4].body)).as_object();
  EXPECT_EQ(last.at("host_availability"), "intermittent");
  EXPECT_EQ(last.at("requires_approval"), true);
  EXPECT_EQ(last.at("max_uses"), 1);
  EXPECT_EQ(last.at("expires_at"), "2999-01-01T00:00:00Z");
}

// Covers both kinds of refusal: 400 for a body that does not read as a creation and 422 for one
// that reads but breaks a rule. At the end it checks that none of them left a trace.
TEST_F(EnrollmentTokenRoutes, RefusedBodies) {
  // The team exists in the tenant but the administrator is not in it, so naming it as owner must
  // fail as if it were unknown.
  team("elsewhere");
  std::string long_name;
  // The letter takes two bytes in UTF-8, so this name has 255 characters in 510 bytes. That it is
  // accepted, and refused with one letter more, shows that the limit counts characters.
  for (int i = 0; i < 255; ++i) long_name += "é";
  ASSERT_EQ(create(R"({"name":")" + long_name + R"(","agent_kind":"vector"})").status, 201);
  struct Case {
    std::string body;
    long status;
    std::string code, detail;
  };
  // Each body breaks a single rule, so the expected code does not depend on the order of the
  // checks.
  const Case cases[] = {
      {R"({"name":"   ","agent_kind":"vector"})", 422, "enrollment_token.invalid_name",
       "name must be 1 to 255 characters"},
      {R"({"name":")" + long_name + R"(é","agent_kind":"vector"})", 422,
       "enrollment_token.invalid_name", "name must be 1 to 255 characters"},
      {R"({"name":"x","agent_kind":"telegraf","mode":"connector"})", 422,
       "enrollment_token.connector_mode", "connector mode is for Vector only"},
      {R"({"name":"x","agent_kind":"alloy","mode":"class"})", 422, "enrollment_token.class_mode",
       "class mode is for Telegraf only"},
      {R"({"name":"x","agent_kind":"vector","max_uses":0})", 422,
       "enrollment_token.invalid_max_uses", "max_uses must be at least 1"},
      {R"({"name":"x","agent_kind":"vector","expires_at":"2001-01-01T00:00:00Z"})", 422,
       "enrollment_token.expired", "expires_at is in the past"},
      {R"({"name":"x","agent_kind":"vector","owner":"elsewhere"})", 422,
       "enrollment_token.unknown_team", "no team elsewhere"},
      {R"({"name":"x","agent_kind":"vector","uses":3})", 400, "invalid_body",
       "unknown field `uses`, expected one of `name`, `agent_kind`, `labels`, `host_kind`, "
       "`host_availability`, `owner`, `mode`, `requires_approval`, `max_uses`, `expires_at`"},
      {R"({"name":"x","agent_kind":"vector","requires_approval":"yes"})", 400, "invalid_body",
       R"(requires_approval: invalid type: string "yes", expected a boolean)"},
      {R"({"name":"x"})", 400, "invalid_body", "missing field `agent_kind`"},
      {"{", 400, "invalid_json", ""},
  };
  for (const auto& c : cases) {
    auto r = create(c.body);
    ASSERT_EQ(r.status, c.status) << c.body << "\n" << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.body;
    // An empty `detail` means that the message is not compared, as for the JSON syntax error.
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(r), c.detail) << c.body;
    }
    // These errors concern one field and carry no diagnostics; the label error below is the one
    // that lists them.
    if (c.status == 422) {
      EXPECT_FALSE(body_of(r).as_object().contains("diagnostics")) << c.body;
    }
  }

  // Two of the three labels are wrong, each in its own way: `host.kind` is built in and `Bad Key`
  // is no valid key. Both must be reported in one answer, and `env` must not be.
  auto labels = create(R"({"name":"x","agent_kind":"vector","labels":{"host.kind":"pod",)"
                       R"("Bad Key":"v","env":"prod"}})");
  ASSERT_EQ(labels.status, 422) << labels.body;
  EXPECT_EQ(code_of(labels), "label.invalid");
  EXPECT_EQ(detail_of(labels), "invalid labels");
  std::vector<std::string> found;
  const auto problem = body_of(labels);
  for (const auto& d : problem.at("diagnostics").as_array())
    found.push_back(std::string(d.at("code").as_string()) + " " +
                    std::string(d.at("path").as_string()));
  // The order is that of the sorted keys and not of the body: the capital B comes before the small
  // h.
  EXPECT_EQ(found, (std::vector<std::string>{"label.invalid_key labels.Bad Key",
                                             "label.builtin labels.host.kind"}));
  // Nothing of the refused requests was stored.
  EXPECT_EQ(text("SELECT count(*)::text FROM enrollment_token"), "1");
  // The one token and the one audit event are those of the 255-character name accepted at the
  // start.
  EXPECT_EQ(text("SELECT count(*)::text FROM audit_event"), "1");
}

// The owner is tied to who asks, both when a token is created and when it is listed.
TEST_F(EnrollmentTokenRoutes, OwnerNamesOnlyTheCallersOwnTeams) {
  const core::Uuid ops = team("ops", admin.user);
  auto owned = create(R"({"name":"x","agent_kind":"vector","owner":"ops"})");
  ASSERT_EQ(owned.status, 201) << owned.body;
  EXPECT_EQ(body_of(owned).at("owner"), "ops");
  // Reads the owner through the stored team id, since the answer alone would not show that the
  // right row was linked.
  EXPECT_EQ(text("SELECT t.slug FROM enrollment_token e JOIN team t ON t.id = e.owner_team_id"),
            "ops");
  // Another administrator, not in the team, sees no owner and cannot name it.
  auto other = member("olga", "admin");
  // The same token that showed "ops" to its creator shows null here: the owner is left out, but
  // the token itself stays listed.
  auto listed = get("/api/v1/enrollment-tokens", {other.bearer()});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(body_of(listed).at("items").at(0).at("owner"), nullptr);
  auto refused = create(R"({"name":"x","agent_kind":"vector","owner":"ops"})", &other);
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(detail_of(refused), "no team ops");
  // Case matters.
  EXPECT_EQ(create(R"({"name":"x","agent_kind":"vector","owner":"OPS"})").status, 422);
  // A service account has no teams, even as a member of one.
  auto robot = member("robot", "admin", "service");
  // Makes the service account a real member, so that the refusal below comes from its kind and not
  // from a missing membership.
  sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant, ops,
      robot.user);
  EXPECT_EQ(code_of(create(R"({"name":"x","agent_kind":"vector","owner":"ops"})", &robot)),
            "enrollment_token.unknown_team");
  // Without an owner the same account can create tokens, so it was the owner that was refused
  // above, not the caller.
  EXPECT_EQ(create(R"({"name":"x","agent_kind":"vector"})", &robot).status, 201);
}

TEST_F(EnrollmentTokenRoutes, ListIsNewestFirstAndTenantOwn) {
  // With no tokens the answer is still an object with an empty `items`, not null and not 404.
  auto empty = get("/api/v1/enrollment-tokens", {admin.bearer()});
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"items":[]})");
  ASSERT_EQ(create(R"({"name":"first","agent_kind":"vector"})").status, 201);
  ASSERT_EQ(create(R"({"name":"second","agent_kind":"alloy"})").status, 201);
  // An administrator of a second tenant makes a token as well; the count of two below shows that
  // it stays out of this tenant's list.
  auto other = seed_tenant_caller("globex", "admin");
  ASSERT_EQ(create(R"({"name":"theirs","agent_kind":"vector"})", &other).status, 201);
  auto list = get("/api/v1/enrollment-tokens", {admin.bearer()});
  const auto items = body_of(list).at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("name"), "second");
  EXPECT_EQ(items[1].at("name"), "first");
}

// A repeated DELETE succeeds and is audited again, but must not move the time at which the token
// was first revoked.
TEST_F(EnrollmentTokenRoutes, RevokingKeepsTheFirstTimeAndAuditsEachTime) {
  auto created = create(R"({"name":"web","agent_kind":"vector"})");
  const std::string id(body_of(created).at("id").as_string());
  const std::string path = "/api/v1/enrollment-tokens/" + id;
  auto first = send("DELETE", path, {admin.bearer()});
  ASSERT_EQ(first.status, 204) << first.body;
  EXPECT_EQ(first.body, "");
  // Kept as the database's own text so that the comparison after the second DELETE is exact.
  const std::string revoked_at =
      text("SELECT revoked_at::text FROM enrollment_token WHERE id = $1::uuid", id);
  ASSERT_FALSE(revoked_at.empty());
  ASSERT_EQ(send("DELETE", path, {admin.bearer()}).status, 204);
  EXPECT_EQ(text("SELECT revoked_at::text FROM enrollment_token WHERE id = $1::uuid", id),
            revoked_at);
  // Joins the names of the matching audit events into one text, so "web web" stands for two events
  // that both carry the token's name.
  EXPECT_EQ(text("SELECT string_agg(details ->> 'name', ' ' ORDER BY seq) FROM audit_event "
                 "WHERE action = 'enrollment_token.revoke' AND object_id = $1",
                 id),
            "web web");
  auto listed = body_of(get("/api/v1/enrollment-tokens", {admin.bearer()}));
  EXPECT_EQ(listed.at("items").at(0).at("revoked"), true);

  // A well-formed id that no token has gives 404, and so does a token of another tenant just
  // below, so the answer does not tell whether it exists. An id that is no UUID is refused
  // earlier, with 400.
  auto unknown =
      send("DELETE", "/api/v1/enrollment-tokens/" + core::Uuid::v7().to_string(), {admin.bearer()});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(detail_of(unknown), "enrollment token not found");
  auto other = seed_tenant_caller("globex", "admin");
  EXPECT_EQ(send("DELETE", path, {other.bearer()}).status, 404);
  EXPECT_EQ(send("DELETE", "/api/v1/enrollment-tokens/not-a-uuid", {admin.bearer()}).status, 400);
}

// A class token is remembered by every replica that answered it; revoking
// drops it here and tells the others, once the revocation commits.
TEST_F(EnrollmentTokenRoutes, RevokingTellsEveryReplicaToForgetTheToken) {
  auto created = create(R"({"name":"edge","agent_kind":"telegraf","mode":"class"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto answer = body_of(created).as_object();
  const std::string token(answer.at("token").as_string());
  const std::string id(answer.at("id").as_string());
  // No agent has called in this test, so the entry is put into the cache by hand, under the digest
  // with which a caller's token is looked up.
  auto& cache = *state_->credential_cache;
  const auto digest = core::sha256(token);
  cache.insert(digest, {tenant, *core::Uuid::parse(id)});
  // Has to listen before the DELETE: PostgreSQL delivers a notification only to sessions that are
  // listening when it is sent.
  testing::NotifyListener replica(db_.app_conninfo, {"td_cache"});

  ASSERT_EQ(send("DELETE", "/api/v1/enrollment-tokens/" + id, {admin.bearer()}).status, 204);
  // The marker is sent after the revocation, so whatever was announced has arrived before it. The
  // listener can then return the complete list without waiting out a time limit.
  sql("SELECT pg_notify('td_cache', 'marker')");
  // Exactly one message, holding the token's id and not its text or digest.
  EXPECT_EQ(replica.until("marker"), std::vector<std::string>{"credential:" + id});
  // The replica that handled the request drops the entry itself, so the lookup finds nothing here
  // any more.
  EXPECT_EQ(cache.last_known(digest), std::nullopt);

  // A revocation that is refused tells nobody.
  auto other = seed_tenant_caller("globex", "admin");
  EXPECT_EQ(send("DELETE", "/api/v1/enrollment-tokens/" + id, {other.bearer()}).status, 404);
  sql("SELECT pg_notify('td_cache', 'marker')");
  // An empty list up to the marker shows that the 404 sent no notification at all.
  EXPECT_EQ(replica.until("marker"), std::vector<std::string>{});
}

// Tries every route with each of five roles that lack tenant administration, and expects the same
// refusal everywhere.
TEST_F(EnrollmentTokenRoutes, OnlyAdministratorsReachTheRoutes) {
  auto created = create(R"({"name":"web","agent_kind":"vector"})");
  const std::string id(body_of(created).at("id").as_string());
  // Each role gets a user of its own, so no binding of an earlier round can affect a later one.
  for (std::string_view role : {"viewer", "author", "approver", "operator", "secret-admin"}) {
    auto caller = member(std::string("m-") + std::string(role), role);
    // The last path has an id that does not read. An administrator gets 400 for it, so the 403
    // expected here shows that the role is checked before the path is.
    const std::pair<std::string, std::string> asks[] = {
        {"GET", "/api/v1/enrollment-tokens"},
        {"POST", "/api/v1/enrollment-tokens"},
        {"DELETE", "/api/v1/enrollment-tokens/" + id},
        {"DELETE", "/api/v1/enrollment-tokens/not-a-uuid"},
    };
    for (const auto& [method, path] : asks) {
      // A body that does not read: refused for the role before it is read.
      auto r = send(method, path, {caller.bearer()},
                    method == "POST" ? std::optional<std::string>("{") : std::nullopt);
      // Were the broken body read first, the POST would answer 400 instead.
      EXPECT_EQ(r.status, 403) << role << " " << method << " " << path;
      EXPECT_EQ(code_of(r), "authz.denied");
      EXPECT_EQ(detail_of(r), "no role grants tenant.admin");
    }
  }
  // The refused DELETE requests named a real token, so this shows that none of them took effect.
  // It also relies on there being one token only: no POST got through.
  EXPECT_EQ(text("SELECT (revoked_at IS NULL)::text FROM enrollment_token"), "true");
}

}  // namespace
}  // namespace td::api::mgmt::enrollment
