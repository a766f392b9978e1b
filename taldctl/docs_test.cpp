// The user's guide the system's own texts cite: every docs/ file that a
// source, script or page names exists, and docs/openapi.yaml is the
// document `serve` builds from the routes of its applications (JSON, which
// YAML reads), a document whose every operation keeps its rules.
// TD_WRITE_DOCS=1 rewrites that copy from the routes instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "taldrin/applications.hpp"
#include "td-api/common/endpoint_access.hpp"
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

// The API document of the applications `serve` assembles.
class ServedApplications : public td::testing::ApiAppTest {
 protected:
  boost::json::value built_document() {
    start();
    return api::openapi::to_json(
        api::openapi::build_openapi_document(taldrin::build_applications(state_).routes()));
  }
};

class OpenApiCopy : public ServedApplications {};

TEST_F(OpenApiCopy, IsTheDocumentTheServerBuilds) {
  const std::string built = core::write_pretty_json(built_document()) + "\n";
  const fs::path copy = fs::path(TD_SOURCE_DIR) / "docs" / "openapi.yaml";
  if (const char* write = std::getenv("TD_WRITE_DOCS"); write && std::string(write) == "1") {
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << built;
    return;
  }
  EXPECT_TRUE(read_all(copy) == built)
      << copy << " differs from the routes' document; rerun this test with TD_WRITE_DOCS=1";
}

namespace json = boost::json;

bool has(const json::object& o, std::string_view key) { return o.contains(key); }

// The parameter names of a path template, sorted: "/a/{y}/b/{x}" gives
// x, y.
std::vector<std::string> sorted_template_parameters(const std::string& path) {
  static const std::regex parameter("\\{([^}]+)\\}");
  std::vector<std::string> out;
  for (std::sregex_iterator m(path.begin(), path.end(), parameter), end; m != end; ++m)
    out.push_back((*m)[1].str());
  std::ranges::sort(out);
  return out;
}

class ApiDocument : public ServedApplications {};

// Walks every operation of the document for the rules every operation
// keeps: its path parameters described, required and no others; its tags
// each once; an operation id of its own; every body and every answer
// described, with the answers of the request frame that every route of
// its kind can give (401 where a credential is needed, 400 where a query
// string or a JSON body is read, 413 where a body is).
TEST_F(ApiDocument, EveryOperationKeepsTheDocumentsRules) {
  const json::value document = built_document();
  const auto& responses = document.at("components").at("responses").as_object();
  std::set<std::string> ids;
  std::size_t operations = 0;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      const auto& op = item.as_object();
      const std::string id = has(op, "operationId") ? std::string(op.at("operationId").as_string())
                                                    : std::string(method) + " " + std::string(path);
      SCOPED_TRACE(id);
      ++operations;
      EXPECT_TRUE(has(op, "operationId"));
      EXPECT_TRUE(ids.insert(id).second) << "a second operation of that id";

      std::vector<std::string> tags;
      if (has(op, "tags"))
        for (const auto& t : op.at("tags").as_array()) tags.emplace_back(t.as_string());
      EXPECT_FALSE(tags.empty());
      EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size())
          << "a tag twice";
      const bool agent =
          std::ranges::any_of(tags, [](const std::string& t) { return t.starts_with("agent-"); });

      std::vector<std::string> in_path;
      bool query = false;
      std::set<std::pair<std::string, std::string>> seen;
      if (has(op, "parameters")) {
        for (const auto& p : op.at("parameters").as_array()) {
          const std::string name(p.at("name").as_string());
          const std::string in(p.at("in").as_string());
          EXPECT_TRUE(seen.emplace(in, name).second) << "parameter " << name << " twice";
          EXPECT_TRUE(p.as_object().contains("schema")) << name;
          if (in == "path") {
            in_path.push_back(name);
            EXPECT_TRUE(p.as_object().contains("required") && p.at("required").as_bool())
                << "path parameter " << name << " not required";
          }
          query = query || in == "query";
        }
      }
      std::ranges::sort(in_path);
      EXPECT_EQ(in_path, sorted_template_parameters(std::string(path)))
          << "the path's parameters and those described differ";

      bool json_body = false;
      if (has(op, "requestBody")) {
        EXPECT_NE(method, "get");
        EXPECT_NE(method, "head");
        const auto& content = op.at("requestBody").at("content").as_object();
        EXPECT_FALSE(content.empty()) << "a body without a type";
        for (const auto& [type, entry] : content) {
          EXPECT_TRUE(entry.as_object().contains("schema")) << type;
          json_body = json_body || type == "application/json" || type.ends_with("+json");
        }
      }

      const auto& answers = op.at("responses").as_object();
      EXPECT_FALSE(answers.empty()) << "no answer described";
      for (const auto& [status, answer] : answers) {
        SCOPED_TRACE(std::string(status));
        EXPECT_EQ(status.size(), 3u);
        const json::object* response = &answer.as_object();
        if (has(*response, "$ref")) {
          const std::string_view ref = response->at("$ref").as_string();
          const auto* component = responses.if_contains(ref.substr(ref.rfind('/') + 1));
          ASSERT_NE(component, nullptr) << ref;
          response = &component->as_object();
        }
        EXPECT_TRUE(has(*response, "description"));
        if (has(*response, "content")) {
          for (const auto& [type, entry] : response->at("content").as_object()) {
            EXPECT_TRUE(entry.as_object().contains("schema")) << type;
          }
        }
      }

      // The request frame's answers.
      const bool credentialed =
          agent
              ? has(op, "security") &&
                    std::ranges::any_of(op.at("security").as_array(),
                                        [](const json::value& r) { return !r.as_object().empty(); })
              : [&] {
                  const auto* rule = api::common::endpoint_access_table(id);
                  return rule != nullptr && rule->access != api::common::AccessClass::public_;
                }();
      if (credentialed) {
        EXPECT_TRUE(answers.contains("401"));
      }
      if (!agent && (query || json_body)) {
        EXPECT_TRUE(answers.contains("400"));
      }
      if (has(op, "requestBody")) {
        EXPECT_TRUE(answers.contains("413"));
      }
    }
  }
  EXPECT_GT(operations, 280u);
}

}  // namespace
}  // namespace td::taldctl
