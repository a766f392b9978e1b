// A TypeScript client generated from the API document the server builds,
// with openapi-typescript, types each connection kind's body: a use of
// every kind compiles with the TypeScript compiler, and the bodies it marks
// as refused do not (taldctl/generated_client/use.ts).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "taldrin/applications.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "testing/api_app.hpp"
#include "testing/files.hpp"
#include "testing/run_program.hpp"

namespace td::taldctl {
namespace {

namespace fs = std::filesystem;

// The first executable of that name on PATH, or "".
std::string on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
  }
  return "";
}

class GeneratedClient : public td::testing::ApiAppTest {};

TEST_F(GeneratedClient, TypesEveryConnectionKindsBody) {
  const std::string node = on_path("node");
  ASSERT_FALSE(node.empty()) << "node must be on PATH (scripts/setup installs it)";
  const fs::path npm = TALDRIN_NPM_DIR;
  const fs::path generator = npm / "node_modules/openapi-typescript/bin/cli.js";
  const fs::path compiler = npm / "node_modules/typescript/bin/tsc";
  for (const auto& tool : {generator, compiler})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing (scripts/setup installs it)";

  start();
  td::testing::TempDir dir("generated-client-");
  const fs::path document = dir.path() / "openapi.json";
  td::testing::spit(document, core::write_pretty_json(api::openapi::to_json(
                                  api::openapi::build_openapi_document(
                                      taldrin::build_applications(state_).routes()))));
  fs::copy_file(fs::path(TD_SOURCE_DIR) / "taldctl/generated_client/use.ts", dir.path() / "use.ts");

  const std::vector<std::string> env{"HOME=" + dir.path().string()};
  auto generated = td::testing::run_program(
      dir.path(), node,
      {generator.string(), document.string(), "-o", (dir.path() / "api.ts").string()}, env);
  ASSERT_EQ(generated.status, 0) << generated.out << generated.err;

  // Strict, and every `@ts-expect-error` must meet an error.
  auto compiled = td::testing::run_program(
      dir.path(), node,
      {compiler.string(), "--noEmit", "--strict", "--target", "es2022", "--module", "commonjs",
       (dir.path() / "use.ts").string()},
      env);
  EXPECT_EQ(compiled.status, 0) << compiled.out << compiled.err;
}

}  // namespace
}  // namespace td::taldctl
