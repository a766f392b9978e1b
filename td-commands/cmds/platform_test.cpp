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
  const std::string bytes = std::string("\x28\xb5\x2f\xfd", 4) + std::string("\0bundle\xff", 8);
  td::testing::spit(dir.path() / "vector.tar.zst", bytes);
  {
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(202, R"({"id": "op-1", "kind": "catalog.import", "state": "queued"})",
                  kJsonHeaders);
    f.api->answer(200, R"({"id": "op-1", "state": "running"})", kJsonHeaders);
    f.api->answer(200, R"({"id": "op-1", "state": "succeeded", "result": {"summary": "x"}})",
                  kJsonHeaders);
    ASSERT_EQ(run_command_line(f, "platform catalog import vector.tar.zst"), 0) << *f.err;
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
    EXPECT_EQ(*f.out, "imported vector.tar.zst\n");
  }
  {
    // A refused bundle fails the command with the operation's reason.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    f.api->answer(202, R"({"id": "op-2", "state": "queued"})", kJsonHeaders);
    f.api->answer(200,
                  R"({"id": "op-2", "state": "failed", "error": {"code": "catalog.invalid_bundle",
                      "detail": "no trusted key verifies the signature"}})",
                  kJsonHeaders);
    EXPECT_EQ(run_command_line(f, "platform catalog import vector.tar.zst"), 1);
    EXPECT_NE(f.err->find("importing vector.tar.zst failed: no trusted key verifies the signature"),
              std::string::npos)
        << *f.err;
  }
  {
    // A file that cannot be read sends nothing.
    FakeCommandContext f;
    f.ctx.working_dir = dir.path();
    EXPECT_EQ(run_command_line(f, "platform catalog import missing.tar.zst"), 1);
    EXPECT_TRUE(f.api->requests.empty());
    EXPECT_EQ(*f.err, "error: cannot read missing.tar.zst\n");
  }
}

}  // namespace
}  // namespace td::commands
