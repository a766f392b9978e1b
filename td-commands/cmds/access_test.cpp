/*
 * Runs whole command lines against a fake context and checks the exit status, the requests sent
 * and the text on both output streams. Answers are queued in the order in which the requests are
 * expected, so a command that looks something up needs its list answer ahead of the answer to the
 * change. The request counts matter as much as the output, since they show that a refused command
 * stopped before its change was sent. Several bodies are also read back through the server's own
 * record types, which ties the field names of client and server together.
 */
#include "td-commands/cmds/access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>

#include "td-core/api/access.hpp"
#include "td-core/api/hosts.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/record/core.hpp"
#include "testing/command_runs.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

// Has the form of a UUID, which lets the commands take it as an identifier and skip the lookup.
// Replacing it with a short text such as b1 would change the number of requests in the tests that
// use it.
constexpr std::string_view kId = "0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b";

// The flag must show up in the path and nowhere else, so the second context runs the same command
// without it.
TEST(RoleBindingCommands, ListWithAndWithoutDue) {
  FakeCommandContext f;
  // The values cover the different kinds of table cell: an object becomes owner=web, null becomes
  // a dash and false becomes no.
  f.api->answer(200, R"({"items": [{"id": "b1", "subject_kind": "team", "subject_id": "t1",
                                    "role": "viewer", "scope": {"owner": "web"},
                                    "expires_at": null, "expired": false,
                                    "review_due": "2030-01-01T00:00:00Z", "reviewed_at": null}]})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "role-binding list --due"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/role-bindings?due=true");
  EXPECT_EQ(
      *f.out,
      "ID  SUBJECT  SUBJECT ID  ROLE    SCOPE      EXPIRES  EXPIRED  REVIEW DUE            "
      "REVIEWED\n"
      "b1  team     t1          viewer  owner=web  -        no       2030-01-01T00:00:00Z  -\n");
  FakeCommandContext plain;
  plain.api->answer(200, R"({"items": []})", kJsonHeaders);
  ASSERT_EQ(run_command_line(plain, "role-binding list"), 0);
  EXPECT_EQ(plain.api->requests[0].path, "/api/v1/role-bindings");
}

// Each case gives a command line, the number of lookups before the POST, and the exact body.
// Together the cases cover the three kinds of scope and both kinds of subject.
TEST(RoleBindingCommands, CreateSendsTheResolvedSubjectAndOneScope) {
  struct Case {
    std::string line;
    // How many list requests come before the POST: 0 for a team given by its identifier, 1 for a
    // user given by name.
    std::size_t lookups;
    std::string body;
  };
  const std::string id(kId);
  // In the last case the selector is split by operator: env=prod becomes an entry of matchLabels,
  // while tier!=db becomes a NotIn expression with the single value db.
  const std::vector<Case> cases = {
      {"role-binding create --team " + id + " --role operator --tenant", 0,
       R"({"subject_kind": "team", "subject_id": ")" + id +
           R"(", "role": "operator", "scope": {"tenant": true}, "expires_at": null,
              "review_due": null})"},
      // The owner goes as typed, whether or not such a team exists.
      {"role-binding create --team " + id +
           " --role viewer --owner web --expires 2030-01-01T00:00:00Z --review-due "
           "2029-06-01T00:00:00Z",
       0,
       R"({"subject_kind": "team", "subject_id": ")" + id +
           R"(", "role": "viewer", "scope": {"owner": "web"},
              "expires_at": "2030-01-01T00:00:00Z", "review_due": "2029-06-01T00:00:00Z"})"},
      {"role-binding create --user ann --role viewer --selector env=prod,tier!=db", 1,
       R"({"subject_kind": "user", "subject_id": ")" + id + R"(", "role": "viewer",
           "scope": {"selector": {"matchLabels": {"env": "prod"},
                                  "matchExpressions": [{"key": "tier", "operator": "NotIn",
                                                        "values": ["db"]}]}},
           "expires_at": null, "review_due": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeCommandContext f;
    // The member list has to be queued first, because the lookup takes the first answer. Queued
    // for a case without a lookup, it would be taken by the POST instead.
    if (c.lookups == 1)
      f.api->answer(200, R"({"items": [{"id": ")" + id + R"(", "subject": "ann"}]})", kJsonHeaders);
    f.api->answer(201, R"({"id": "b9"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, c.line), 0) << *f.err;
    // The team cases make 0 + 1 = 1 request and the user case 1 + 1 = 2, so an extra lookup fails
    // here.
    ASSERT_EQ(f.api->requests.size(), c.lookups + 1);
    const ApiRequest& post = f.api->requests.back();
    EXPECT_EQ(post.path, "/api/v1/role-bindings");
    const json::value body = request_body(post);
    // Boost.JSON compares objects without regard to the order of their members, so the expected
    // text may list them in another order.
    EXPECT_EQ(body, json::parse(c.body)) << json::serialize(body);
    // The server's record of the body reads it.
    EXPECT_TRUE(core::from_json<api::BindingCreate>(body));
    EXPECT_EQ(*f.out, "created role binding b9\n");
  }
}

// Fixes which error is reported when more than one thing is wrong, by counting requests and
// comparing the message in each block.
TEST(RoleBindingCommands, TheScopeIsCheckedAfterTheSubjectIsFound) {
  {
    FakeCommandContext f;
    f.api->answer(200, R"({"items": [{"id": "u1", "subject": "ann"}]})", kJsonHeaders);
    // The member is found, then the missing scope is refused with status 2. The single request is
    // the lookup, so no binding was posted.
    EXPECT_EQ(run_command_line(f, "role-binding create --user ann --role viewer"), 2);
    EXPECT_EQ(*f.err, "error: give one of --tenant, --owner TEAM or --selector S\n");
    EXPECT_EQ(f.api->requests.size(), 1u);
  }
  {
    FakeCommandContext f;
    f.api->answer(200, R"({"items": []})", kJsonHeaders);
    // The scope is missing here too, but the failed lookup comes first, so its message and status
    // 1 are what the user sees.
    EXPECT_EQ(run_command_line(f, "role-binding create --user ann --role viewer"), 1);
    EXPECT_EQ(*f.err, "error: no member ann\n");
  }
  {
    FakeCommandContext f;
    // No answer is queued: the team is given by identifier and the selector =x, which has no key,
    // is refused locally, so no request may be made.
    EXPECT_EQ(run_command_line(f, "role-binding create --team " + std::string(kId) +
                                      " --role viewer --selector =x"),
              2);
    EXPECT_THAT(*f.err, ::testing::StartsWith("error: invalid selector: "));
    EXPECT_TRUE(f.api->requests.empty());
  }
}

// Covers the expiry rules of a review, the encoding of the identifier in its path, and a delete in
// JSON mode.
TEST(RoleBindingCommands, ReviewAndDelete) {
  struct Case {
    std::string options;
    std::string body;
  };
  // The first and last bodies differ in more than a value: without an expiry option expires_at
  // must be absent, since null is what --no-expiry sends, as the middle case shows.
  for (const auto& c :
       std::vector<Case>{{"", R"({"review_due": null})"},
                         {" --no-expiry --next 2030-06-01T00:00:00Z",
                          R"({"review_due": "2030-06-01T00:00:00Z", "expires_at": null})"},
                         {" --expires 2031-01-01T00:00:00Z",
                          R"({"review_due": null, "expires_at": "2031-01-01T00:00:00Z"})"}}) {
    SCOPED_TRACE(c.options);
    FakeCommandContext f;
    // The identifier contains a slash so that the path check below can tell an encoded segment,
    // b%2F1, from two segments. The message still shows it as typed.
    f.api->answer(200, R"({"id": "b/1"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "role-binding review b/1" + c.options), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/role-bindings/b%2F1/review");
    const json::value body = request_body(f.api->requests[0]);
    EXPECT_EQ(body, json::parse(c.body));
    EXPECT_TRUE(core::from_json<api::BindingReview>(body));
    EXPECT_EQ(*f.out, "reviewed role binding b/1\n");
  }
  FakeCommandContext f;
  // The answer has no body, yet JSON mode must still print a JSON value, so the output is checked
  // for {"ok": true}.
  f.api->answer(204);
  ASSERT_EQ(run_command_line(f, "-o json role-binding delete b1"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].method, ApiMethod::DELETE);
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/role-bindings/b1");
  EXPECT_EQ(json::parse(*f.out), json::parse(R"({"ok": true})"));
}

// Three separate contexts are used so that the first request of each block is the one its command
// made.
TEST(ServiceAccountCommands, ListCreateAndDeleteByIdentifier) {
  {
    FakeCommandContext f;
    // The time carries a fraction of a second that the table leaves out: 03:04:05.123456Z is shown
    // as 03:04:05Z.
    f.api->answer(200, R"({"items": [{"id": "s1", "name": "ci", "owner": "ops",
                                      "created_at": "2026-01-02T03:04:05.123456Z"}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "service-account list"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/service-accounts");
    EXPECT_EQ(*f.out,
              "ID  NAME  OWNER  CREATED\n"
              "s1  ci    ops    2026-01-02T03:04:05Z\n");
  }
  {
    FakeCommandContext f;
    f.api->answer(201, R"({"id": "s2"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "service-account create ci-bot"), 0) << *f.err;
    const json::value body = request_body(f.api->requests[0]);
    // Options that were not given are sent as explicit nulls, not left out.
    EXPECT_EQ(body, json::parse(R"({"name": "ci-bot", "description": null, "owner": null})"));
    EXPECT_TRUE(core::from_json<api::SaCreate>(body));
    EXPECT_EQ(*f.out, "created service account ci-bot (s2)\n");
  }
  {
    FakeCommandContext f;
    // Only the answer to the DELETE is queued. Given a UUID, the command must not list the
    // accounts first, which the count of one request confirms.
    f.api->answer(204);
    ASSERT_EQ(run_command_line(f, "service-account delete " + std::string(kId)), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/service-accounts/" + std::string(kId));
  }
}

// The two streams are compared separately, since a script that redirects the output must receive
// the token and nothing else.
TEST(TokenCommands, CreatePrintsTheTokenAloneAndItsNoticeApart) {
  {
    FakeCommandContext f;
    f.api->answer(201, R"({"id": "k1", "name": "ci", "token": "tdk_secret"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "token create ci"), 0) << *f.err;
    const json::value body = request_body(f.api->requests[0]);
    // There is no roles member in this body, because no --role was given; a null or an empty list
    // would fail the comparison.
    EXPECT_EQ(body,
              json::parse(R"({"name": "ci", "service_account_id": null, "expires_at": null})"));
    EXPECT_TRUE(core::from_json<api::ServiceTokenCreate>(body));
    EXPECT_EQ(*f.out, "tdk_secret\n");
    EXPECT_EQ(*f.err, "token ci (k1): shown once, store it now\n");
    // Never replayed from a stored answer: it holds the secret.
    for (const auto& [name, value] : f.api->requests[0].headers) EXPECT_NE(name, "idempotency-key");
  }
  {
    // Two answers are queued, first the account list that turns ci-bot into its identifier and
    // then the created token, so the body to check is in the second request.
    FakeCommandContext f;
    f.api->answer(200, R"({"items": [{"id": ")" + std::string(kId) + R"(", "name": "ci-bot"}]})",
                  kJsonHeaders);
    f.api->answer(201, R"({"id": "k2", "name": "deploy", "token": "tdk_x"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f,
                               "-o json token create deploy --role viewer --service-account ci-bot "
                               "--role author"),
              0)
        << *f.err;
    const json::value body = request_body(f.api->requests[1]);
    // The roles keep the order of the command line, viewer and then author, although another
    // option stands between them.
    EXPECT_EQ(body, json::parse(R"({"name": "deploy", "service_account_id": ")" + std::string(kId) +
                                R"(", "expires_at": null, "roles": ["viewer", "author"]})"));
    EXPECT_TRUE(core::from_json<api::ServiceTokenCreate>(body));
    EXPECT_EQ(json::parse(*f.out).at("token"), "tdk_x");
    // JSON mode writes no notice, because the token is already part of the printed answer.
    EXPECT_EQ(*f.err, "");
  }
  {
    // The lookup finds no ghost, so the command ends with status 1 after one request and no token
    // is created.
    FakeCommandContext f;
    f.api->answer(200, R"({"items": []})", kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "token create deploy --service-account ghost"), 1);
    EXPECT_EQ(*f.err, "error: no ghost in /api/v1/service-accounts\n");
    EXPECT_EQ(f.api->requests.size(), 1u);
  }
}

// Checks the table of tokens; revoking is covered by the next test.
TEST(TokenCommands, ListAndRevoke) {
  {
    FakeCommandContext f;
    // The null roles, expiry and last use each become a dash, while the false in revoked becomes
    // no.
    f.api->answer(200, R"({"items": [{"id": "k1", "name": "ci", "prefix": "tdk_ab",
                                      "owner": "ann", "roles": null, "expires_at": null,
                                      "last_used_at": null, "revoked": false}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "token list"), 0) << *f.err;
    EXPECT_EQ(*f.out,
              "ID  NAME  PREFIX  OWNER  ROLES  EXPIRES  LAST USED  REVOKED\n"
              "k1  ci    tdk_ab  ann    -      -        -          no\n");
  }
}

// A token is revoked by its id in any text form, or by its name when one
// token that is not revoked has it; anything else names no token and says
// where the id is.
TEST(TokenCommands, RevokeTakesANameOrAnId) {
  // The names are chosen for the lookup rules: ci has one revoked and one usable token, deploy has
  // two usable ones, and old has only a revoked one. The second deploy has no revoked member,
  // which must count as not revoked.
  const std::string list = R"({"items": [
      {"id": "0190c0de-0000-7000-8000-0000000000a1", "name": "a/b", "revoked": false},
      {"id": "0190c0de-0000-7000-8000-0000000000a2", "name": "ci", "revoked": true},
      {"id": "0190c0de-0000-7000-8000-0000000000a3", "name": "ci", "revoked": false},
      {"id": "0190c0de-0000-7000-8000-0000000000a4", "name": "deploy", "revoked": false},
      {"id": "0190c0de-0000-7000-8000-0000000000a5", "name": "deploy"},
      {"id": "0190c0de-0000-7000-8000-0000000000a6", "name": "old", "revoked": true}]})";
  struct Case {
    std::string argument;
    bool listed;         // the list was read
    std::string target;  // the id revoked; empty: none
  };
  // The fourth case puts the identifier in braces and upper case, and its target is the plain
  // lower-case form. The last argument falls short of the 32 hexadecimal digits of a UUID, so it
  // is looked up as a name and matches none.
  for (const auto& c : std::vector<Case>{
           {"a/b", true, "0190c0de-0000-7000-8000-0000000000a1"},
           // The revoked one of two of the same name is passed over.
           {"ci", true, "0190c0de-0000-7000-8000-0000000000a3"},
           {"0190c0de-0000-7000-8000-0000000000a9", false, "0190c0de-0000-7000-8000-0000000000a9"},
           {"{0190C0DE-0000-7000-8000-0000000000A9}", false,
            "0190c0de-0000-7000-8000-0000000000a9"},
           {"0190c0de000070008000000000000a9", true, ""},
       }) {
    SCOPED_TRACE(c.argument);
    FakeCommandContext f;
    // The list is queued only where the command should read it. For an identifier the first
    // request is the DELETE, which has to receive the 204.
    if (c.listed) f.api->answer(200, list, kJsonHeaders);
    f.api->answer(204);
    const int status = run_command_line(f, "token revoke " + c.argument);
    // With no target the one request is the listing; the queued 204 stays unused because nothing
    // is deleted.
    if (c.target.empty()) {
      EXPECT_EQ(status, 1);
      ASSERT_EQ(f.api->requests.size(), 1u);
      continue;
    }
    ASSERT_EQ(status, 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), c.listed ? 2u : 1u);
    if (c.listed) {
      EXPECT_EQ(f.api->requests[0].path, "/api/v1/tokens");
    }
    EXPECT_EQ(f.api->requests.back().method, ApiMethod::DELETE);
    EXPECT_EQ(f.api->requests.back().path, "/api/v1/tokens/" + c.target);
    // The message repeats the argument as typed, braces and capitals included, while the path
    // above holds the resolved identifier.
    EXPECT_EQ(*f.out, "revoked token " + c.argument + "\n");
  }
  {
    FakeCommandContext f;
    f.api->answer(200, list, kJsonHeaders);
    // Both deploy tokens are candidates, so the command refuses with status 2 and makes no request
    // beyond the listing.
    EXPECT_EQ(run_command_line(f, "token revoke deploy"), 2);
    EXPECT_EQ(*f.err,
              "error: 2 tokens are named deploy; give the id of one from `taldctl token list`\n");
    EXPECT_EQ(f.api->requests.size(), 1u);
  }
  // A name held only by a revoked token and a name that nobody holds must give the same error,
  // with status 1 and no DELETE.
  for (const std::string missing : {"old", "ghost"}) {
    FakeCommandContext f;
    f.api->answer(200, list, kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "token revoke " + missing), 1);
    EXPECT_EQ(*f.err, "error: no token named " + missing +
                          " that is not revoked; give the id from `taldctl token list`\n");
    EXPECT_EQ(f.api->requests.size(), 1u);
  }
}

// Follows zones from the table through creation to deletion, by CIDR and by identifier.
TEST(ZoneCommands, ListCreateAndDeleteByCidr) {
  {
    FakeCommandContext f;
    f.api->answer(200, R"({"items": [{"id": "z1", "cidr": "10.0.0.0/8",
                                      "labels": {"site": "fra"}}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "zone list"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/network-zones");
    EXPECT_EQ(*f.out,
              "ID  CIDR        LABELS\n"
              "z1  10.0.0.0/8  site=fra\n");
  }
  {
    FakeCommandContext f;
    f.api->answer(201, R"({"id": "z1", "cidr": "10.0.0.0/8", "labels": {}})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "zone create 10.0.0.0/8 site=fra env=prod"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].method, ApiMethod::POST);
    const json::value body = request_body(f.api->requests[0]);
    // Compared as text, unlike the other bodies, so the order of members counts: the labels are
    // typed as site and then env, but must be sent as env and then site.
    EXPECT_EQ(json::serialize(body),
              json::serialize(json::parse(
                  R"({"cidr": "10.0.0.0/8", "labels": {"env": "prod", "site": "fra"}})")));
    EXPECT_TRUE(core::from_json<api::ZoneBody>(body));
    EXPECT_EQ(*f.out, "created zone 10.0.0.0/8 (z1)\n");
  }
  {
    FakeCommandContext f;
    // The first label is valid and the second has no equals sign. Nothing may be sent for the
    // valid part, so no answer is queued and the request list must stay empty.
    EXPECT_EQ(run_command_line(f, "zone create 10.0.0.0/8 site=fra env"), 2);
    EXPECT_EQ(*f.err, "error: expected KEY=VALUE, got env\n");
    EXPECT_TRUE(f.api->requests.empty());
  }
  // Found by the CIDR written exactly so; the message names the identifier.
  for (const auto& [typed, listed, outcome] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"10.0.0.0/8", "10.0.0.0/8", "deleted zone z1\n"},
           {"10.0.0.0/8", "10.0.0.0/08", "error: no 10.0.0.0/8 in /api/v1/network-zones\n"}}) {
    SCOPED_TRACE(listed);
    FakeCommandContext f;
    f.api->answer(200, R"({"items": [{"id": "z1", "cidr": ")" + listed + R"("}]})", kJsonHeaders);
    f.api->answer(204);
    const bool found = listed == typed;
    // The queued 204 is used only when the zone is found: that makes two requests and status 0,
    // while a miss stops after the listing with status 1.
    EXPECT_EQ(run_command_line(f, "zone delete " + typed), found ? 0 : 1);
    EXPECT_EQ(found ? *f.out : *f.err, outcome);
    ASSERT_EQ(f.api->requests.size(), found ? 2u : 1u);
    if (found) {
      EXPECT_EQ(f.api->requests[1].method, ApiMethod::DELETE);
      EXPECT_EQ(f.api->requests[1].path, "/api/v1/network-zones/z1");
    }
  }
  // An identifier goes straight to the DELETE, so one answer is enough and one request is
  // expected.
  FakeCommandContext by_id;
  by_id.api->answer(204);
  ASSERT_EQ(run_command_line(by_id, std::string("-o json zone delete ") + std::string(kId)), 0);
  ASSERT_EQ(by_id.api->requests.size(), 1u);
  EXPECT_EQ(by_id.api->requests[0].path, "/api/v1/network-zones/" + std::string(kId));
  EXPECT_EQ(json::parse(*by_id.out), json::parse(R"({"ok": true})"));
}

// A grant is revoked without a lookup, so a single answer serves each run.
TEST(McpGrantCommands, ListAndRevokeOneSegment) {
  {
    FakeCommandContext f;
    // The roles are an array here, which the table joins with a comma into viewer,author; the
    // short time texts are shown unchanged.
    f.api->answer(200, R"({"items": [{"id": "g1", "client_name": "editor", "user": "ann",
                                      "roles": ["viewer", "author"], "created_at": "t0",
                                      "last_used_at": null, "expires_at": "t9"}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "mcp-grant list"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/mcp/grants");
    EXPECT_EQ(*f.out,
              "ID  CLIENT  USER  ROLES          CONNECTED  LAST USED  EXPIRES\n"
              "g1  editor  ann   viewer,author  t0         -          t9\n");
  }
  for (const bool json_mode : {false, true}) {
    FakeCommandContext f;
    f.ctx.json = json_mode;
    // The answer has a body of its own, and neither mode may print it: the output is the fixed
    // message or {"ok": true}.
    f.api->answer(200, R"({"revoked": 3})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "mcp-grant revoke a/b"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].method, ApiMethod::DELETE);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/mcp/grants/a%2Fb");
    if (json_mode) {
      EXPECT_EQ(json::parse(*f.out), json::parse(R"({"ok": true})"));
    } else {
      EXPECT_EQ(*f.out, "revoked MCP grant a/b\n");
    }
  }
}

}  // namespace
}  // namespace td::commands
