/*
 * Runs user, team and service-account command lines against a fake API that gives out queued
 * answers in order and records the requests it gets. A case queues its answers in the order the
 * command will ask, runs one line, and checks status, text and the recorded paths and bodies.
 * Where a name has to be looked up, the list request comes first and the change after it, so the
 * index into requests also checks the order of calls. Each case has its own context, so request
 * counts start at zero. Several bodies are also read into the API's own types, which shows that
 * both ends agree on the fields.
 */
#include "td-commands/cmds/members.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/api/users.hpp"
#include "td-core/record/core.hpp"
#include "testing/command_runs.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

constexpr std::string_view kId = "0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b";

// Takes the objects as comma-separated JSON text. The null next_cursor ends the paging, so one
// queued answer makes a complete list.
std::string members(std::string_view items) {
  return R"({"items": [)" + std::string(items) + R"(], "next_cursor": null})";
}

TEST(MemberResolution, AnIdentifierInAnyFormIsTakenAsTypedWithoutARequest) {
  // The same value four ways: hyphenated, in braces, as a URN, and as 32 upper-case digits without
  // hyphens.
  for (std::string typed :
       {std::string(kId), "{" + std::string(kId) + "}", "urn:uuid:" + std::string(kId),
        std::string("0190A4B27C3D7E8F9A0B1C2D3E4F5A6B")}) {
    SCOPED_TRACE(typed);
    FakeCommandContext f;
    // The only answer queued, and it is meant for the PATCH; a lookup beforehand would show up as
    // a second request.
    f.api->answer(200, "{}", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "user disable " + typed), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].method, ApiMethod::PATCH);
    // The typed form reaches the path unchanged, not rewritten into the hyphenated one.
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/users/" + typed);
    EXPECT_EQ(request_body(f.api->requests[0]), json::parse(R"({"disabled": true})"));
    EXPECT_EQ(*f.out, "disabled " + typed + "\n");
  }
}

TEST(MemberResolution, MatchesSubjectEmailOrNameIgnoringAsciiCaseAndRefusesSeveral) {
  {
    FakeCommandContext f;
    // Both addresses come back from the search, but only u1 equals the typed text once case is
    // ignored, so this is not an ambiguity.
    f.api->answer(200, members(R"({"id": "u1", "email": "Ops@Example.com"},
                                  {"id": "u2", "email": "ops@example.org"})"),
                  kJsonHeaders);
    f.api->answer(200, R"({"id": "u1"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "-o json user enable ops@example.COM"), 0) << *f.err;
    // The @ is percent-encoded and the letters keep their typed case. The page limit joins with &
    // because the path already has a query.
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/users?q=ops%40example.COM&limit=1000");
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/users/u1");
    EXPECT_EQ(request_body(f.api->requests[1]), json::parse(R"({"disabled": false})"));
    // Prints the answer to the PATCH, not the list fetched before it.
    EXPECT_EQ(json::parse(*f.out), json::parse(R"({"id": "u1"})"));
  }
  {
    FakeCommandContext f;
    // The two names differ only in case, so "ops" matches both.
    f.api->answer(200, members(R"({"id": "a", "display_name": "Ops"},
                                  {"id": "b", "display_name": "OPS"})"),
                  kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "user disable ops"), 2);
    EXPECT_EQ(*f.err, "error: ops matches several members; give the id\n");
    // Only the search was sent: nobody is disabled when the name is ambiguous.
    EXPECT_EQ(f.api->requests.size(), 1u);
  }
  {
    FakeCommandContext f;
    // Contains the typed text without being equal to it, as a server search may return. That must
    // count as no match, with status 1 and not the 2 of the ambiguous case.
    f.api->answer(200, members(R"({"id": "a", "display_name": "ops-team"})"), kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "user disable ops"), 1);
    EXPECT_EQ(*f.err, "error: no member ops\n");
  }
}

TEST(MemberResolution, FindsANameOnAnyPageOfItsList) {
  FakeCommandContext f;
  // The wanted name is missing from this page, and the cursor c2 says there is another.
  f.api->answer(200, R"({"items": [{"id": "s1", "name": "ci"}], "next_cursor": "c2"})",
                kJsonHeaders);
  f.api->answer(200, R"({"items": [{"id": "s2", "name": "build-bot"}], "next_cursor": null})",
                kJsonHeaders);
  // The delete is answered without a body, and the command must still succeed.
  f.api->answer(204);
  ASSERT_EQ(run_command_line(f, "service-account delete build-bot"), 0) << *f.err;
  ASSERT_EQ(f.api->requests.size(), 3u);
  // The second page repeats the limit and adds the cursor from the first answer.
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/service-accounts?limit=1000&cursor=c2");
  EXPECT_EQ(f.api->requests[2].method, ApiMethod::DELETE);
  EXPECT_EQ(f.api->requests[2].path, "/api/v1/service-accounts/s2");
  EXPECT_EQ(*f.out, "deleted service account build-bot\n");

  FakeCommandContext missing;
  // One empty, final page: the error can name the list path because the whole list has been read.
  missing.api->answer(200, members(""), kJsonHeaders);
  EXPECT_EQ(run_command_line(missing, "service-account delete build-bot"), 1);
  EXPECT_EQ(*missing.err, "error: no build-bot in /api/v1/service-accounts\n");
}

TEST(UserCommands, ListAddAndAnEmptyTenant) {
  {
    FakeCommandContext f;
    // One record with the values that need converting: null prints as "-", the array as "ops,web"
    // and false as "no". Columns widen to their longest cell.
    f.api->answer(200, members(R"({"id": "u1", "kind": "human", "display_name": "Ann",
                                   "subject": "ann", "email": null, "teams": ["ops", "web"],
                                   "disabled": false})"),
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "user list"), 0) << *f.err;
    EXPECT_EQ(*f.out,
              "ID  KIND   NAME  SUBJECT  EMAIL  TEAMS    DISABLED\n"
              "u1  human  Ann   ann      -      ops,web  no\n");
  }
  {
    FakeCommandContext f;
    // An empty list still prints its header and counts as success. The answer leaves next_cursor
    // out, which ends the paging just as null does.
    f.api->answer(200, R"({"items": []})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "user list"), 0);
    EXPECT_EQ(*f.out, "ID  KIND  NAME  SUBJECT  EMAIL  TEAMS  DISABLED\n");
  }
  {
    FakeCommandContext f;
    f.api->answer(200, R"({"items": []})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "-o json user list"), 0);
    // next_cursor is in the output though the answer had none, so the printed list is put together
    // by the client and is not the raw reply.
    EXPECT_EQ(json::parse(*f.out), json::parse(R"({"items": [], "next_cursor": null})"));
  }
  {
    FakeCommandContext f;
    f.api->answer(201, R"({"id": "u9"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "user add carol"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/users");
    const json::value body = request_body(f.api->requests[0]);
    EXPECT_EQ(body, json::parse(R"({"username": "carol"})"));
    // Proves that the server's own type accepts this body, beyond the comparison with fixed text.
    EXPECT_TRUE(core::from_json<api::AddMember>(body));
    EXPECT_EQ(*f.out, "added carol (u9)\n");
  }
}

// web comes second, so finding t2 means the lookup passed over a team that does not match.
constexpr std::string_view kTeams =
    R"({"items": [{"id": "t1", "slug": "platform"}, {"id": "t2", "slug": "web"}]})";

TEST(TeamCommands, BodiesOfCreateAndUpdate) {
  {
    FakeCommandContext f;
    f.api->answer(201, R"({"id": "t3"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "team create web"), 0) << *f.err;
    const json::value body = request_body(f.api->requests[0]);
    // With no options, the slug doubles as the display name and the external id is an explicit
    // null.
    EXPECT_EQ(body, json::parse(R"({"slug": "web", "display_name": "web", "external_id": null})"));
    EXPECT_TRUE(core::from_json<api::TeamCreate>(body));
    EXPECT_EQ(*f.out, "created team web\n");
  }
  struct Case {
    std::string options;
    std::string body;
  };
  // No option gives an empty body, a quoted empty text gives null to clear the field, and values
  // are sent as typed. A field that was not given must be absent, not null.
  for (const auto& c : std::vector<Case>{{"", "{}"},
                                         {" --external-id ''", R"({"external_id": null})"},
                                         {" --display-name Web --external-id cn=web",
                                          R"({"display_name": "Web", "external_id": "cn=web"})"}}) {
    SCOPED_TRACE(c.options);
    FakeCommandContext f;
    // Answers the lookup of the slug; the next one answers the PATCH.
    f.api->answer(200, std::string(kTeams), kJsonHeaders);
    f.api->answer(200, "{}", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "team update web" + c.options), 0) << *f.err;
    EXPECT_EQ(f.api->requests[1].method, ApiMethod::PATCH);
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/teams/t2");
    const json::value body = request_body(f.api->requests[1]);
    EXPECT_EQ(body, json::parse(c.body));
    EXPECT_TRUE(core::from_json<api::TeamUpdate>(body));
    EXPECT_EQ(*f.out, "updated team web\n");
  }
}

TEST(TeamCommands, ShowMembersAndDelete) {
  {
    FakeCommandContext f;
    f.api->answer(200, std::string(kTeams), kJsonHeaders);
    // The null external_id has to appear as "-" in the detail lines, and the members fill the
    // table after the empty line.
    f.api->answer(200, R"({"id": "t1", "slug": "platform", "display_name": "Platform",
                           "source": "local", "external_id": null,
                           "members": [{"id": "u1", "display_name": "Ann", "subject": "ann",
                                        "email": "ann@example.com"}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "team show platform"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/teams/t1");
    EXPECT_EQ(*f.out,
              "team:        platform\n"
              "name:        Platform\n"
              "source:      local\n"
              "external id: -\n"
              "id:          t1\n"
              "\n"
              "MEMBER  SUBJECT  EMAIL            ID\n"
              "Ann     ann      ann@example.com  u1\n");
  }
  {
    // Letter case matters in a slug.
    FakeCommandContext f;
    f.api->answer(200, std::string(kTeams), kJsonHeaders);
    // Fails with status 1 after the list alone, as no slug equals "Platform" exactly.
    EXPECT_EQ(run_command_line(f, "team show Platform"), 1);
    EXPECT_EQ(*f.err, "error: no team Platform\n");
  }
  {
    FakeCommandContext f;
    f.api->answer(200, std::string(kTeams), kJsonHeaders);
    f.api->answer(204);
    ASSERT_EQ(run_command_line(f, "-o json team delete web"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[1].method, ApiMethod::DELETE);
    // The 204 has no body to show, so JSON mode prints this fixed object to keep the output
    // parseable.
    EXPECT_EQ(json::parse(*f.out), json::parse(R"({"ok": true})"));
  }
  {
    // The team first: a missing one ends before any member lookup.
    FakeCommandContext f;
    f.api->answer(200, R"({"items": []})", kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "team member add web ops-bot"), 1);
    EXPECT_EQ(*f.err, "error: no team web\n");
    // One request means the member was not searched for.
    EXPECT_EQ(f.api->requests.size(), 1u);
  }
  {
    FakeCommandContext f;
    // Three answers in call order: the team list, the member search, then the PUT.
    f.api->answer(200, std::string(kTeams), kJsonHeaders);
    f.api->answer(200, members(R"({"id": "u7", "subject": "ops-bot"})"), kJsonHeaders);
    f.api->answer(204);
    ASSERT_EQ(run_command_line(f, "team member add platform ops-bot"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[2].method, ApiMethod::PUT);
    EXPECT_EQ(f.api->requests[2].path, "/api/v1/teams/t1/members/u7");
    // Both ids are in the path, so the body is an empty object.
    EXPECT_EQ(request_body(f.api->requests[2]), json::object{});
    EXPECT_EQ(*f.out, "added ops-bot to platform\n");
  }
  {
    FakeCommandContext f;
    // Only the team needs a lookup, as the member is typed as a UUID. The DELETE is therefore the
    // second request, where the add above needed three.
    f.api->answer(200, std::string(kTeams), kJsonHeaders);
    f.api->answer(204);
    ASSERT_EQ(run_command_line(f, std::string("team member remove platform ") + std::string(kId)),
              0);
    EXPECT_EQ(f.api->requests[1].method, ApiMethod::DELETE);
    EXPECT_EQ(*f.out, "removed " + std::string(kId) + " from platform\n");
  }
}

}  // namespace
}  // namespace td::commands
