/*
 * Runs audit and platform command lines against a fake API and compares requests and output
 * exactly. Prepared answers are used in the order they were added, so their sequence in a test
 * mirrors the requests the command must make. The platform tests sit here because platform audit
 * prints the same events table; the tenant update test beside them covers tenant lookup and file
 * input. Tests that read files point working_dir at a temporary directory.
 */
#include "td-commands/cmds/audit.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

namespace json = boost::json;
using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::request_body;
using td::testing::run_command_line;

TEST(AuditCommands, EventsSplitTheObjectAndFetchEveryPage) {
  // options is appended to "audit events" as typed, so it starts with a space or is empty.
  // first_page is the full expected path, which also pins the order of the query fields.
  struct Case {
    std::string options;
    std::string first_page;
  };
  for (const auto& c : std::vector<Case>{
           {"", "/api/v1/audit/events?limit=1000"},
           {" --object change_set/42 --since 2024-01-01T00:00:00Z",
            "/api/v1/audit/events?object_kind=change_set&object_id=42&since=2024-01-01T00%3A00%"
            "3A00Z&limit=1000"},
           // The id keeps every "/" after the first; --since is not judged here.
           {" --object secret/a/b --actor u1 --action secret.write --since yesterday",
            "/api/v1/audit/events?object_kind=secret&object_id=a%2Fb&actor_id=u1&since=yesterday&"
            "action=secret.write&limit=1000"},
           {" --object /", "/api/v1/audit/events?object_kind=&object_id=&limit=1000"}}) {
    SCOPED_TRACE(c.options);
    FakeCommandContext f;
    // The cursor c2 makes the command ask for a second page. The null cursor in the next answer
    // ends the loop, so exactly two requests are expected.
    f.api->answer(200, R"({"items": [{"seq": 1, "ts": "2026-01-02T03:04:05Z", "actor_id": "u1",
                                      "action": "member.add", "object_kind": "user",
                                      "object_id": "u2", "details": {"source": "local"}}],
                           "next_cursor": "c2"})",
                  kJsonHeaders);
    // This event leaves out most members on purpose: the missing ones must show as "-" in the
    // table.
    f.api->answer(200,
                  R"({"items": [{"seq": 2, "action": "member.disable"}], "next_cursor": null})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "audit events" + c.options), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 2u);
    EXPECT_EQ(f.api->requests[0].path, c.first_page);
    // The second request repeats the whole first path, filters included, and adds the cursor at
    // the end. Losing a filter here would mix unrelated events into later pages.
    EXPECT_EQ(f.api->requests[1].path, c.first_page + "&cursor=c2");
    // Rows of both pages land in one table with one header, and the widths fit the longest cell of
    // either page, such as member.disable.
    EXPECT_EQ(*f.out,
              "SEQ  TIME                  ACTOR  ACTION          OBJECT  ID  DETAILS\n"
              "1    2026-01-02T03:04:05Z  u1     member.add      user    u2  source=local\n"
              "2    -                     -      member.disable  -       -   -\n");
  }
  // A value without a slash is a usage error: exit code 2, one line on the error stream and no
  // request.
  FakeCommandContext f;
  EXPECT_EQ(run_command_line(f, "audit events --object change_set"), 2);
  EXPECT_EQ(*f.err, "error: --object is KIND/ID\n");
  EXPECT_TRUE(f.api->requests.empty());
}

// The ACTOR column holds the recorded id, the value --actor filters on,
// whatever name the server gives the actor; an actor without an id shows
// "-".
TEST(AuditCommands, ActorsShowTheIdThatActorFiltersOn) {
  FakeCommandContext f;
  // Two rows share the name Alice but must print u1 and c1, so a table that fell back to names
  // would fail. The last row has a null id.
  f.api->answer(200, R"({"items": [
      {"seq": 5, "actor_kind": "user", "actor_id": "u1", "actor_name": "Alice"},
      {"seq": 4, "actor_kind": "assistant", "actor_id": "c1", "actor_name": "Alice"},
      {"seq": 3, "actor_kind": "mcp", "actor_id": "g1", "actor_name": "Bob"},
      {"seq": 2, "actor_kind": "user", "actor_id": "u9"},
      {"seq": 1, "actor_kind": "system", "actor_id": null}]})",
                kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "audit events"), 0) << *f.err;
  EXPECT_EQ(*f.out,
            "SEQ  TIME  ACTOR  ACTION  OBJECT  ID  DETAILS\n"
            "5    -     u1     -       -       -   -\n"
            "4    -     c1     -       -       -   -\n"
            "3    -     g1     -       -       -   -\n"
            "2    -     u9     -       -       -   -\n"
            "1    -     -      -       -       -   -\n");
}

// Each block uses a fresh context, so its requests and output start empty and index 0 is the
// block's own first request.
TEST(AuditCommands, SinksFromFilesAddressedByTheirId) {
  td::testing::TempDir dir("audit-");
  td::testing::spit(dir.path() / "sink.json",
                    R"({"kind": "webhook", "config": {"url": "https://x"}})");
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    // The file holds no id; the s1 in the message comes from this answer.
    f.api->answer(201, R"({"id": "s1"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "audit sink create sink.json"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].method, ApiMethod::POST);
    EXPECT_EQ(request_body(f.api->requests[0]),
              json::parse(R"({"kind": "webhook", "config": {"url": "https://x"}})"));
    EXPECT_EQ(*f.out, "created audit sink s1\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    // The answer's id differs from the typed s/1, which proves that the message repeats the
    // argument. The path must carry the slash as %2F.
    f.api->answer(200, R"({"id": "s 1"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "audit sink update s/1 sink.json"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].method, ApiMethod::PATCH);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/audit/sinks/s%2F1");
    EXPECT_EQ(*f.out, "updated audit sink s/1\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    // No answer is prepared: the missing file must stop the command before any request. The
    // message shows the path joined to the working directory.
    EXPECT_EQ(run_command_line(f, "audit sink update s1 missing.json"), 1);
    EXPECT_EQ(*f.err,
              "error: " + (dir.path() / "missing.json").string() + ": No such file or directory\n");
    EXPECT_TRUE(f.api->requests.empty());
  }
  {
    FakeCommandContext f;
    // A 204 has no body, yet JSON output must still be valid JSON, here {"ok": true}.
    f.api->answer(204);
    ASSERT_EQ(run_command_line(f, "-o json audit sink delete s1"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/audit/sinks/s1");
    EXPECT_EQ(json::parse(*f.out), json::parse(R"({"ok": true})"));
  }
  {
    FakeCommandContext f;
    // A lag of 0 must print as 0 while the null last_error prints as "-", so zero and null stay
    // distinct.
    f.api->answer(200, R"({"items": [{"id": "s1", "kind": "syslog", "config": {"host": "h"},
                                      "cursor_seq": 7, "lag": 0, "last_error": null}]})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "audit sink list"), 0) << *f.err;
    EXPECT_EQ(*f.out,
              "ID  KIND    CONFIG  CURSOR  LAG  LAST ERROR\n"
              "s1  syslog  host=h  7       0    -\n");
  }
}

// Needs two requests when a tenant is named: the first turns the slug acme into the id t1, the
// second asks for events with that id.
TEST(PlatformAudit, TheTenantIsResolvedAndBothFiltersSent) {
  FakeCommandContext f;
  f.api->answer(200, R"({"items": [{"id": "t1", "slug": "acme"}]})", kJsonHeaders);
  f.api->answer(200, R"({"items": [{"seq": 3, "action": "tenant.update"}]})", kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "platform audit --tenant acme --action tenant.update"), 0)
      << *f.err;
  ASSERT_EQ(f.api->requests.size(), 2u);
  // The slug travels as a search term, and the id in the next request is taken from the item that
  // came back.
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/platform/tenants?q=acme&limit=1000");
  EXPECT_EQ(f.api->requests[1].path,
            "/api/v1/platform/audit/events?tenant_id=t1&action=tenant.update&limit=1000");
  EXPECT_EQ(*f.out,
            "SEQ  TIME  ACTOR  ACTION         OBJECT  ID  DETAILS\n"
            "3    -     -      tenant.update  -       -   -\n");
  // Without --tenant there is nothing to resolve, so the very first request is for the events and
  // carries no filter.
  FakeCommandContext plain;
  plain.api->answer(200, R"({"items": []})", kJsonHeaders);
  ASSERT_EQ(run_command_line(plain, "platform audit"), 0);
  EXPECT_EQ(plain.api->requests[0].path, "/api/v1/platform/audit/events?limit=1000");
}

TEST(PlatformTenantUpdate, ReadsTheFileAfterTheTenantAndSendsItUnchanged) {
  td::testing::TempDir dir("audit-");
  td::testing::spit(dir.path() / "patch.json", R"({"limits": {"agents": 50}})");
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, R"({"slug": "acme"})", kJsonHeaders);
    // An id in UUID form is used directly: the single request is the PATCH, with no search before
    // it.
    const std::string id = "0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b";
    ASSERT_EQ(run_command_line(f, "platform tenant update " + id + " patch.json"), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].method, ApiMethod::PATCH);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/platform/tenants/" + id);
    EXPECT_EQ(request_body(f.api->requests[0]), json::parse(R"({"limits": {"agents": 50}})"));
    // The answer holds only a slug, so the id in this message is the one from the command line.
    EXPECT_EQ(*f.out, "updated tenant " + id + "\n");
  }
  {
    // A tenant that is not found is reported before the file is read.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, R"({"items": []})", kJsonHeaders);
    // Both the tenant and the file are missing here, so the error that is printed shows which
    // check runs first.
    EXPECT_EQ(run_command_line(f, "platform tenant update nosuch missing.json"), 1);
    EXPECT_EQ(*f.err, "error: no tenant nosuch\n");
  }
}

}  // namespace
}  // namespace td::commands
