// The user's guide the system's own texts cite: every docs/ file that a
// source, script or page names exists, and docs/openapi.yaml is the
// document `serve` builds from the routes of its applications (JSON, which
// YAML reads).
// TD_WRITE_DOCS=1 rewrites that copy from the routes instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "taldrin/applications.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "testing/api_app.hpp"

namespace td::taldctl {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DocCitations, EveryCitedDocsFileExists) {
  const fs::path root = TD_SOURCE_DIR;
  static const std::regex cited("docs/[A-Za-z0-9_/-]+\\.(md|yaml)");
  std::set<std::string> missing;
  std::size_t citations = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name.starts_with(".") || name.starts_with("build"))) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    static const std::set<std::string> kinds = {".cpp", ".hpp", ".md",   ".html", ".js",
                                                ".css", ".sh",  ".toml", ".txt"};
    const bool script = it->path().parent_path().filename() == "scripts";
    if (!script && !kinds.contains(it->path().extension().string())) continue;
    const std::string text = read_all(it->path());
    for (std::sregex_iterator m(text.begin(), text.end(), cited), end; m != end; ++m) {
      const std::string path = m->str();
      ++citations;
      if (!fs::exists(root / path)) missing.insert(path + " (in " + it->path().string() + ")");
    }
  }
  EXPECT_GT(citations, 10u);
  for (const auto& path : missing) ADD_FAILURE() << "cited but missing: " << path;
}

class OpenApiCopy : public td::testing::ApiAppTest {};

TEST_F(OpenApiCopy, IsTheDocumentTheServerBuilds) {
  start();
  const std::string built =
      core::write_pretty_json(api::openapi::to_json(api::openapi::build_openapi_document(
          taldrin::build_applications(state_).routes()))) +
      "\n";
  const fs::path copy = fs::path(TD_SOURCE_DIR) / "docs" / "openapi.yaml";
  if (const char* write = std::getenv("TD_WRITE_DOCS"); write && std::string(write) == "1") {
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << built;
    return;
  }
  EXPECT_TRUE(read_all(copy) == built)
      << copy << " differs from the routes' document; rerun this test with TD_WRITE_DOCS=1";
}

}  // namespace
}  // namespace td::taldctl
