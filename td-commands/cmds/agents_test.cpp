#include "td-commands/cmds/agents.hpp"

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

constexpr std::string_view kHost =
    R"({"name": "edge-1", "agents": [{"id": "v1", "kind": "vector"},
                                     {"id": "e1", "kind": "elastic-agent"}]})";
constexpr std::string_view kBundles =
    R"({"items": [{"action_id": "act-1", "state": "ready", "size": 5,
                   "requested_at": "2026-01-02T03:04:05.5Z", "error": null,
                   "file_name": "../../etc/diag.zip"},
                  {"action_id": "act-2", "state": "pending"}]})";

TEST(AgentDiagnostics, ListsTheRequestsOfTheHostsElasticAgent) {
  FakeCommandContext f;
  f.api->answer(200, std::string(kHost), kJsonHeaders);
  f.api->answer(200, std::string(kBundles), kJsonHeaders);
  ASSERT_EQ(run_command_line(f, "agent diagnostics list edge%201"), 0) << *f.err;
  EXPECT_EQ(f.api->requests[0].path, "/api/v1/hosts/edge%25201");
  EXPECT_EQ(f.api->requests[1].path, "/api/v1/agents/e1/diagnostics");
  EXPECT_EQ(*f.out,
            "ACTION  STATE    SIZE  REQUESTED             ERROR\n"
            "act-1   ready    5     2026-01-02T03:04:05Z  -\n"
            "act-2   pending  -     -                     -\n");
  FakeCommandContext none;
  none.api->answer(200, R"({"agents": [{"id": "v1", "kind": "vector"}]})", kJsonHeaders);
  EXPECT_EQ(run_command_line(none, "agent diagnostics list edge"), 1);
  EXPECT_EQ(*none.err, "error: host edge has no elastic-agent agent\n");
}

TEST(AgentDiagnostics, DownloadsIntoTheWorkingDirectoryUnderTheNamesLastComponent) {
  EXPECT_EQ(bundle_file_name("diag-1.zip"), "diag-1.zip");
  EXPECT_EQ(bundle_file_name("../../etc/diag.zip"), "diag.zip");
  for (std::string_view unsafe : {"", ".", "..", "a/..", "dir/"})
    EXPECT_EQ(bundle_file_name(unsafe), "elastic-agent-diagnostics.zip") << unsafe;

  td::testing::TempDir dir("diagnostics-");
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(200, std::string(kBundles), kJsonHeaders);
    f.api->answer(200, "PK\x03\x04!");
    ASSERT_EQ(run_command_line(f, "agent diagnostics download edge act-1"), 0) << *f.err;
    EXPECT_EQ(f.api->requests[2].path, "/api/v1/agents/e1/diagnostics/act-1/bundle");
    EXPECT_EQ(td::testing::slurp(dir.path() / "diag.zip"), "PK\x03\x04!");
    EXPECT_EQ(*f.out, "wrote " + (dir.path() / "diag.zip").string() + " (5 bytes)\n");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(200, std::string(kBundles), kJsonHeaders);
    f.api->answer(200, "zip");
    ASSERT_EQ(run_command_line(f, "-o json agent diagnostics download edge act-2 --out mine.zip"),
              0)
        << *f.err;
    EXPECT_EQ(json::parse(*f.out),
              (json::object{{"file", (dir.path() / "mine.zip").string()}, {"size", 3}}));
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(200, std::string(kBundles), kJsonHeaders);
    f.api->answer(200, "zip");
    EXPECT_EQ(run_command_line(f, "agent diagnostics download edge act-2 --out no/such/dir.zip"),
              1);
    EXPECT_EQ(*f.err, "error: No such file or directory\n");
    EXPECT_EQ(*f.out, "");
  }
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(200, std::string(kHost), kJsonHeaders);
    f.api->answer(200, std::string(kBundles), kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "agent diagnostics download edge act-9"), 2);
    EXPECT_EQ(*f.err, "error: no diagnostics request act-9 on edge\n");
    EXPECT_EQ(f.api->requests.size(), 2u);
  }
}

}  // namespace
}  // namespace td::commands
