/*
 * Runs whole command lines against a fake context and checks the requests sent, the text written
 * and the exit status. A block queues its API answers first, in the order the command will use
 * them up, then runs the command and reads what the fake recorded. Cases build their own
 * FakeCommandContext, so queued answers, requests and output do not carry over from one to the
 * next. The catalog cases share one temporary directory, which holds the bundle that the
 * successful imports read.
 */
#include "td-commands/cmds/platform.hpp"

#include <gtest/gtest.h>

#include "testing/command_runs.hpp"
#include "testing/files.hpp"

namespace td::commands {
namespace {

using td::testing::FakeCommandContext;
using td::testing::kJsonHeaders;
using td::testing::run_command_line;

TEST(PlatformCatalogImport, UploadsTheFileAndFollowsItsImport) {
  td::testing::TempDir dir("platform-catalog-");
  // The explicit lengths keep the NUL byte: taken as a plain C string, the second part would be
  // empty. Its 8 bytes are the NUL, the six letters and 0xff, which no UTF-8 text contains, so the
  // body comparison below shows that the file travels as raw bytes.
  const std::string bytes = std::string("\x28\xb5\x2f\xfd", 4) + std::string("\0bundle\xff", 8);
  td::testing::spit(dir.path() / "vector.tar.zst", bytes);
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    // The 202 only starts the operation. The two answers after it serve the polls, first running
    // and then succeeded, so the command has to ask again after an unfinished state.
    f.api->answer(202, R"({"id": "op-1", "kind": "catalog.import", "state": "queued"})",
                  kJsonHeaders);
    f.api->answer(200, R"({"id": "op-1", "state": "running"})", kJsonHeaders);
    // The delimiter x is needed because the summary ends in a parenthesis followed by a quote,
    // which would close a plain raw string early.
    f.api->answer(200, R"x({"id": "op-1", "state": "succeeded", "result": {"summary":
                          "imported vector 0.40.0 (1 plugins, 1 wasm modules, 0 validators)"}})x",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "platform catalog import vector.tar.zst"), 0) << *f.err;
    // One upload and two polls. This is an ASSERT because the lines below index into the requests.
    ASSERT_EQ(f.api->requests.size(), 3u);
    const auto& upload = f.api->requests[0];
    EXPECT_EQ(upload.method, ApiMethod::POST);
    EXPECT_EQ(upload.path, "/api/v1/platform/catalog/bundles");
    EXPECT_EQ(upload.body, bytes);
    bool octets = false;
    for (const auto& [name, value] : upload.headers)
      if (name == "Content-Type" && value == "application/octet-stream") octets = true;
    EXPECT_TRUE(octets);
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/operations/op-1");
    // The file that was imported, whatever the operation's summary says.
    EXPECT_EQ(*f.out, "imported " + (dir.path() / "vector.tar.zst").string() + "\n");
  }
  {
    // A bundle imported before, or an outcome without a summary: the same.
    struct Case {
      std::string result;
      std::string shown;
    };
    const std::string shown = "imported " + (dir.path() / "vector.tar.zst").string() + "\n";
    // Each result is spliced into the operation as raw JSON. The number 5 covers a summary of the
    // wrong type, which must neither fail the command nor change its output.
    for (const auto& c :
         std::vector<Case>{{R"({"summary": "vector 0.40.0 is already imported"})", shown},
                           {"{}", shown},
                           {R"({"summary": 5})", shown}}) {
      SCOPED_TRACE(c.result);
      FakeCommandContext f;
      f.ctx.working_dir = dir.path();
      f.api->answer(202, R"({"id": "op-5", "state": "queued"})", kJsonHeaders);
      f.api->answer(200, R"({"id": "op-5", "state": "succeeded", "result": )" + c.result + "}",
                    kJsonHeaders);
      ASSERT_EQ(run_command_line(f, "platform catalog import vector.tar.zst"), 0) << *f.err;
      EXPECT_EQ(*f.out, c.shown);
    }
  }
  {
    // A refused bundle fails the command with the operation's reason.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(202, R"({"id": "op-2", "state": "queued"})", kJsonHeaders);
    // The poll itself answers 200, so the failure has to be read from the operation's state and
    // its error detail.
    f.api->answer(200,
                  R"({"id": "op-2", "state": "failed", "error": {"code": "catalog.invalid_bundle",
                      "detail": "no trusted key verifies the signature"}})",
                  kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "platform catalog import vector.tar.zst"), 1);
    // Only the end is compared, as other text may come before it. The leading newline requires the
    // error to start on a line of its own.
    EXPECT_TRUE(f.err->ends_with("\nerror: import failed: no trusted key verifies the signature\n"))
        << *f.err;
    EXPECT_EQ(*f.out, "");
  }
  {
    // A file that cannot be read sends nothing.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    EXPECT_EQ(run_command_line(f, "platform catalog import missing.tar.zst"), 1);
    EXPECT_TRUE(f.api->requests.empty());
    EXPECT_EQ(*f.err, "error: " + (dir.path() / "missing.tar.zst").string() +
                          ": No such file or directory\n");
  }
  {
    // Nor does a directory.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    // The expected path keeps its final dot: the argument is joined to the working directory and
    // shown without being normalized.
    EXPECT_EQ(run_command_line(f, "platform catalog import ."), 1);
    EXPECT_TRUE(f.api->requests.empty());
    EXPECT_EQ(*f.err, "error: " + (dir.path() / ".").string() + ": Is a directory\n");
  }
  {
    // Without waiting, the started operation is the answer: nothing polled.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.ctx.no_wait = true;
    f.ctx.json = true;
    f.api->answer(202, R"({"id": "op-3", "state": "queued"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "platform catalog import vector.tar.zst"), 0) << *f.err;
    // The state is still queued, so a second request here would mean that no_wait was ignored.
    EXPECT_EQ(f.api->requests.size(), 1u);
    EXPECT_NE(f.out->find("\"op-3\""), std::string::npos) << *f.out;
  }
  {
    // An answer that is not 202 is the result as it came.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, R"({"id": "op-4", "state": "succeeded"})", kJsonHeaders);
    // The full path is typed this time, and the output must name the file just as it does for the
    // relative name.
    ASSERT_EQ(
        run_command_line(f, "platform catalog import " + (dir.path() / "vector.tar.zst").string()),
        0)
        << *f.err;
    EXPECT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(*f.out, "imported " + (dir.path() / "vector.tar.zst").string() + "\n");
  }
}

TEST(TenantShow, UsageKeysFirstThenLimitsAgainstEachOther) {
  const std::string tenant =
      R"({"slug": "acme", "display_name": "Acme", "state": "active",
          "usage": {"agents": 3, "chat_bytes": null}, "limits": {"agents": 10, "api_rate": 50}})";
  FakeCommandContext f;
  f.api->answer(200, tenant, kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "tenant show"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/tenant");
  // Keys found only in limits follow the usage keys. A null usage and a missing limit both show as
  // a dash, and the column is as wide as the longest label, chat_bytes.
  EXPECT_EQ(*f.out,
            "tenant:     acme (Acme)\n"
            "state:      active\n"
            "agents:     3 / 10\n"
            "chat_bytes: - / -\n"
            "api_rate:   - / 50\n");
  FakeCommandContext plain;
  // Usage and limits that are not objects add no rows, and the missing names become dashes.
  plain.api->answer(200, R"({"state": "active", "usage": [1], "limits": "none"})", kJsonHeaders);
  ASSERT_EQ(run_command_line(plain, "tenant show"), 0) << *plain.err;
  EXPECT_EQ(*plain.out, "tenant: - (-)\nstate:  active\n");
}

TEST(PlatformTenants, ASlugIsLookedUpExactlyAnIdIsTakenAsTyped) {
  // The longer slug comes first on purpose: taking the first item, or any slug that starts with
  // the text, would pick t-2 instead of t-1.
  const std::string listed =
      R"({"items": [{"slug": "acme-eu", "id": "t-2"}, {"slug": "acme", "id": "t-1"}],
          "next_cursor": null})";
  {
    FakeCommandContext f;
    f.api->answer(200, listed, kJsonHeaders);
    f.api->answer(200, R"({"slug": "acme", "limits": {"agents": 5}, "state": "active"})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "platform tenant show acme"), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 2u);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/platform/tenants?q=acme&limit=1000");
    EXPECT_EQ(f.api->requests[1].path, "/api/v1/platform/tenants/t-1");
    // Every member, in the record's order.
    EXPECT_EQ(*f.out, "slug:   acme\nlimits: agents=5\nstate:  active\n");
  }
  {
    // Only a slug equal to the text counts, not one that contains it.
    FakeCommandContext f;
    f.api->answer(200, listed, kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "platform tenant delete acm"), 1);
    EXPECT_EQ(*f.err, "error: no tenant acm\n");
    // The lookup is the only request, so nothing was deleted on a partial match.
    EXPECT_EQ(f.api->requests.size(), 1u);
  }
  {
    FakeCommandContext f;
    // Braces and capital letters show that an id reaches the path and the message unchanged. Only
    // one answer is queued, because an id needs no lookup.
    const std::string id = "{0190A4B2-7C3D-7E8F-9A0B-1C2D3E4F5A6B}";
    f.api->answer(202, R"({"id": "t-9", "state": "deleting"})", kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "platform tenant delete " + id), 0) << *f.err;
    ASSERT_EQ(f.api->requests.size(), 1u);
    EXPECT_EQ(f.api->requests[0].method, ApiMethod::DELETE);
    EXPECT_EQ(f.api->requests[0].path, "/api/v1/platform/tenants/" + id);
    EXPECT_EQ(*f.out, "deleting tenant " + id + "\n");
  }
}

}  // namespace
}  // namespace td::commands
