// The user's guide the system's own texts cite: every docs/ file that a
// source, script or page names exists; every link of README.md and docs/
// leads to a file, a heading and a numbered section that exist; and
// docs/openapi.yaml is the document `serve` builds from the routes of its
// applications (JSON, which YAML reads), a document whose every operation
// keeps its rules. TD_WRITE_DOCS=1 rewrites that copy from the routes
// instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "taldrin/applications.hpp"
#include "td-api/common/endpoint_access.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/connector/records.hpp"
#include "td-api/agent/connector/report_records.hpp"
#include "td-api/agent/fleet/records.hpp"
#include "td-api/agent/logstash/records.hpp"
#include "td-api/agent/telegraf/records.hpp"
#include "td-api/agent/vector/records.hpp"
#include "td-api/connections/inventory/document.hpp"
#include "td-api/connections/secret_sources.hpp"
#include "td-api/directory/config.hpp"
#include "td-api/connections/targets/records.hpp"
#include "td-api/mgmt/connections/records.hpp"
#include "td-api/openapi/document.hpp"
#include "td-api/openapi/null_check.hpp"
#include "td-api/openapi/number_check.hpp"
#include "td-api/openapi/reader_check.hpp"
#include "td-api/openapi/required_check.hpp"
#include "td-core/api/access.hpp"
#include "td-core/api/agent_wire.hpp"
#include "td-core/api/agents.hpp"
#include "td-core/api/audit_events.hpp"
#include "td-core/api/audit_sinks.hpp"
#include "td-core/api/config_import.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/api/enrollment_tokens.hpp"
#include "td-core/api/grafana_cloud.hpp"
#include "td-core/api/hosts.hpp"
#include "td-core/api/operations.hpp"
#include "td-core/api/live_views.hpp"
#include "td-core/api/previews.hpp"
#include "td-core/api/queries.hpp"
#include "td-core/api/rollouts.hpp"
#include "td-core/api/runner_cases.hpp"
#include "td-core/api/runner_explore.hpp"
#include "td-core/api/runner_live.hpp"
#include "td-core/api/runner_results.hpp"
#include "td-core/api/secret_values.hpp"
#include "td-core/api/suite_runs.hpp"
#include "td-core/api/taps.hpp"
#include "td-core/api/tenant_update.hpp"
#include "td-core/api/wasm_tools.hpp"
#include "td-core/api/assistant.hpp"
#include "td-core/api/auth.hpp"
#include "td-core/api/change_set_records.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/api/chats.hpp"
#include "td-core/api/explore.hpp"
#include "td-core/api/tests.hpp"
#include "td-core/api/trust_anchors.hpp"
#include "td-core/api/uploads.hpp"
#include "td-core/api/users.hpp"
#include "td-logstash/node_stats.hpp"
#include "td-telegraf/records.hpp"
#include "td-core/json_write.hpp"
#include "td-core/uuid.hpp"
#include "td-core/types/connection.hpp"
#include "td-spec/check/json_schema.hpp"
#include "td-core/diagnostic.hpp"
#include "td-api/error.hpp"
#include "td-core/api/tenants.hpp"
#include "td-api/views/revisions.hpp"
#include "td-api/mgmt/spec/records.hpp"
#include "td-api/views/spec_history.hpp"
#include "td-api/mgmt/published/records.hpp"
#include "td-core/api/secrets.hpp"
#include "td-api/mgmt/change_sets/records.hpp"
#include "td-api/mgmt/change_sets/merge.hpp"
#include "td-api/views/rollouts.hpp"
#include "td-core/api/diagnostics.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/agent_instance.hpp"
#include "td-api/connections/driver.hpp"
#include "td-core/pipeline_topology.hpp"
#include "td-core/api/pipelines.hpp"
#include "td-store/suite_runs.hpp"
#include "td-api/agent/logstash/tap.hpp"
#include "td-core/api/runner_monitors.hpp"
#include "td-core/api/runner_enroll.hpp"
#include "td-core/unicode.hpp"
#include "td-api/mgmt/me/me.hpp"
#include "td-api/views/connection_runs.hpp"
#include "td-api/views/mcp_grants.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/api/api_tokens.hpp"
#include "td-core/api/events.hpp"
#include "td-core/api/login.hpp"
#include "td-core/api/tenant_ref.hpp"
#include "testing/api_app.hpp"
#include "testing/markdown.hpp"

namespace td::taldctl {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The numbers of a page's numbered headings ("3", "3.13").
std::set<std::string> section_numbers(const std::string& page) {
  static const std::regex numbered(R"(^(\d+(?:\.\d+)*)\.?\s)");
  std::set<std::string> numbers;
  for (const auto& heading : td::testing::markdown_headings(page)) {
    std::smatch m;
    if (std::regex_search(heading.text, m, numbered)) numbers.insert(m[1].str());
  }
  return numbers;
}

std::set<std::string> anchors_of(const std::string& page) {
  std::set<std::string> anchors;
  for (const auto& heading : td::testing::markdown_headings(page)) anchors.insert(heading.anchor);
  return anchors;
}

// A docs/ file that a text cites exists, and a section cited after it
// ("docs/agents/vector.md §2") is one of its numbered headings.
TEST(DocCitations, EveryCitedDocsFileExists) {
  const fs::path root = TD_SOURCE_DIR;
  static const std::regex cited("(docs/[A-Za-z0-9_/-]+\\.(md|yaml))(\\)?\\s+§(\\d+(\\.\\d+)*))?");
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
      const std::string path = (*m)[1].str();
      ++citations;
      if (!fs::exists(root / path)) {
        missing.insert(path + " (in " + it->path().string() + ")");
      } else if ((*m)[4].matched && path.ends_with(".md") &&
                 !section_numbers(read_all(root / path)).contains((*m)[4].str())) {
        missing.insert(path + " §" + (*m)[4].str() + " (in " + it->path().string() + ")");
      }
    }
  }
  EXPECT_GT(citations, 10u);
  for (const auto& path : missing) ADD_FAILURE() << "cited but missing: " << path;
}

// Links ([text](target), images too) and the sections cited after them
// ("[vector.md](agents/vector.md) §3 and §4") lead somewhere; a section
// cited on its own ("see §12") is one of the page's own.
TEST(DocLinks, EveryLinkAnchorAndCitedSectionExists) {
  const fs::path root = TD_SOURCE_DIR;
  std::vector<fs::path> pages = {root / "README.md"};
  for (const auto& entry : fs::recursive_directory_iterator(root / "docs"))
    if (entry.is_regular_file() && entry.path().extension() == ".md") pages.push_back(entry.path());
  static const std::regex link(R"(\[([^\]]*)\]\(([^()\s]+)(?:\s+"[^"]*")?\))");
  static const std::regex cited(R"(^\s*§(\d+(?:\.\d+)*)((?:\s*(?:,|and|or)\s*§\d+(?:\.\d+)*)*))");
  static const std::regex section(R"(§(\d+(?:\.\d+)*))");
  std::size_t links = 0;
  for (const auto& page : pages) {
    const std::string text = read_all(page);
    const std::string prose = td::testing::markdown_prose(text);
    const std::string name = fs::relative(page, root).string();
    std::vector<bool> claimed(prose.size(), false);
    for (std::sregex_iterator m(prose.begin(), prose.end(), link), end; m != end; ++m) {
      ++links;
      const std::string target = (*m)[2].str();
      if (target.starts_with("http://") || target.starts_with("https://") ||
          target.starts_with("mailto:"))
        continue;
      const auto hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
      const fs::path linked = file.empty() ? page : (page.parent_path() / file).lexically_normal();
      if (!fs::exists(linked)) {
        ADD_FAILURE() << name << ": " << target << " leads to no file";
        continue;
      }
      const bool markdown = linked.extension() == ".md";
      if (!anchor.empty() && (!markdown || !anchors_of(read_all(linked)).contains(anchor)))
        ADD_FAILURE() << name << ": " << target << " names no heading of " << linked.filename();
      // The sections cited right after the link.
      const std::size_t after = static_cast<std::size_t>(m->position() + m->length());
      std::smatch chain;
      const std::string rest = prose.substr(after, 200);
      if (!std::regex_search(rest, chain, cited)) continue;
      std::fill(claimed.begin() + static_cast<std::ptrdiff_t>(after),
                claimed.begin() + static_cast<std::ptrdiff_t>(after + chain.length()), true);
      if (!markdown || !anchor.empty()) continue;
      const auto numbers = section_numbers(read_all(linked));
      const std::string cites = chain.str();
      for (std::sregex_iterator s(cites.begin(), cites.end(), section), none; s != none; ++s)
        if (!numbers.contains((*s)[1].str()))
          ADD_FAILURE() << name << ": " << target << " has no section §" << (*s)[1].str();
    }
    const auto own = section_numbers(text);
    for (std::sregex_iterator s(prose.begin(), prose.end(), section), none; s != none; ++s)
      if (!claimed[static_cast<std::size_t>(s->position())] && !own.contains((*s)[1].str()))
        ADD_FAILURE() << name << ": §" << (*s)[1].str() << " is no section of the page";
  }
  EXPECT_GT(links, 50u);
}

// The comparison of headings with anchors, on headings like the guide's.
TEST(DocLinks, AnchorsAreMadeAsTheRenderedPageMakesThem) {
  const std::string page =
      "# Title\n## 3. Sign `taldctl` in\n```sh\n# not a heading\n```\n## Runs, (again)!\n"
      "## Runs, (again)!\n    # indented code\n";
  std::vector<std::string> anchors;
  for (const auto& heading : td::testing::markdown_headings(page))
    anchors.push_back(heading.anchor);
  EXPECT_EQ(anchors,
            (std::vector<std::string>{"title", "3-sign-taldctl-in", "runs-again", "runs-again-1"}));
}

// The API document of the applications `serve` assembles.
class ServedApplications : public td::testing::ApiAppTest {
 protected:
  boost::json::value built_document() {
    start();
    return api::openapi::to_json(
        api::openapi::build_openapi_document(taldrin::build_applications(state_).routes()));
  }

  std::vector<api::http::RouteInfo> assembled_routes() {
    start();
    return taldrin::build_applications(state_).routes();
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

// A record's object schema: the schema itself, or the object of the
// one-of of its object and its array form.
const json::object& object_form(const json::value& schema) {
  const json::object& o = schema.as_object();
  if (const auto* forms = o.if_contains("oneOf")) {
    const auto& members = forms->as_array();
    if (members.size() == 2 && members[1].as_object().contains("prefixItems"))
      return members[0].as_object();
  }
  return o;
}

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

// The text of a page's numbered section, its subsections included: from
// its heading to the next heading of another section that is not one of
// its own.
std::string section_text(const std::string& page, const std::string& number) {
  static const std::regex heading(R"(^#+\s+(\d+(?:\.\d+)*)\.?\s)");
  std::string out;
  bool inside = false;
  for (const auto& line : td::testing::markdown_lines(page)) {
    std::smatch m;
    if (std::regex_search(line, m, heading)) {
      const std::string at = m[1].str();
      const bool own = at == number || at.starts_with(number + ".");
      if (inside && !own) break;
      inside = inside || at == number;
    }
    if (inside) out += line + "\n";
  }
  return out;
}

// A schema that cites a section of the tests guide for its enumeration has
// each of its values explained there.
TEST_F(ApiDocument, TheTestsGuideExplainsTheValuesItIsCitedFor) {
  const json::value document = built_document();
  static const std::regex cited(R"(docs/tests\.md §(\d+(?:\.\d+)*))");
  const std::string page = read_all(fs::path(TD_SOURCE_DIR) / "docs" / "tests.md");
  std::set<std::string> checked;
  for (const auto& [name, schema] : document.at("components").at("schemas").as_object()) {
    const auto* values = schema.as_object().if_contains("enum");
    const auto* text = schema.as_object().if_contains("description");
    if (values == nullptr || text == nullptr) continue;
    const std::string description(text->as_string());
    std::smatch m;
    if (!std::regex_search(description, m, cited)) continue;
    SCOPED_TRACE(std::string(name) + " §" + m[1].str());
    checked.emplace(name);
    const std::string section = section_text(page, m[1].str());
    ASSERT_FALSE(section.empty());
    for (const auto& value : values->as_array())
      EXPECT_NE(section.find("`" + std::string(value.as_string()) + "`"), std::string::npos)
          << value.as_string() << " is not explained";
  }
  EXPECT_EQ(checked, (std::set<std::string>{"EvidenceMode", "LiveViewState", "RunnerWaitState",
                                            "SuiteCaseWaitReason"}));
}

// Bodies whose readers refuse any member they do not name say so.
TEST_F(ApiDocument, BodiesThatAdmitNoOtherMembersAreClosed) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  for (const char* name : {"TenantUpdate", "AuditSinkCreate", "ProvidersIn", "ChromeImportRequest",
                           "VectorEnrollRequest", "QuarantineBody", "Viewport",
                           "AlloyEnrollRequest", "LogstashEnrollRequest"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(schemas.contains(name));
    const auto& schema = object_form(schemas.at(name));
    ASSERT_TRUE(schema.contains("additionalProperties"));
    EXPECT_EQ(schema.at("additionalProperties"), json::value(false));
  }
}

// Optional members whose readers take null as not given admit null.
TEST_F(ApiDocument, OptionalMembersTheReadersTakeAsNullAdmitNull) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  const std::vector<std::pair<const char*, std::vector<const char*>>> cases = {
      {"AgentBulk", {"reason"}},
      {"TenantUpdate", {"slug", "display_name", "state", "limits"}},
      {"LiveViewRequest", {"runner", "case", "session", "monitor"}},
      {"TapRequest", {"outputs", "inputs"}},
      {"LogstashEnrollRequest", {"instance_id", "os", "arch", "logstash_version", "ca_file"}},
      {"TaldrinAgentBrowser", {"product", "version", "message"}},
      {"TaldrinAgentCheckinRequest", {"browser", "desktop", "explore", "usage", "load", "live"}},
      {"TaldrinAgentEnrollRequest", {"browser", "desktop"}},
      {"ExplorePollBody", {"live"}},
      {"TaldrinAgentLivePost", {"state", "frame"}},
      {"TaldrinAgentDesktop", {"user", "session", "state", "screen", "holder", "reconnected_at"}},
      {"TaldrinAgentDesktopHolder", {"case", "session", "suite_run"}},
      {"TaldrinAgentUsage", {"last_collection", "error"}},
      {"LiveState", {"action", "location", "page", "pages", "note", "ended"}},
      {"LiveStep", {"result"}},
      {"LiveAction", {"line"}},
      {"LiveEnd", {"message"}},
      {"TestTryRequest", {"session"}},
      {"Diagnostic",
       {"file", "path", "line", "host", "agent_version", "artifact_hash", "secret"}},
  };
  for (const auto& [name, members] : cases) {
    ASSERT_TRUE(schemas.contains(name)) << name;
    // A record the agents may also send as an array: its object form.
    const auto& schema = schemas.at(name).as_object();
    const auto& object = schema.contains("oneOf") ? schema.at("oneOf").at(0) : schemas.at(name);
    for (const char* member : members) {
      SCOPED_TRACE(std::string(name) + "." + member);
      const auto* property = object.at("properties").as_object().if_contains(member);
      ASSERT_NE(property, nullptr);
      EXPECT_NE(json::serialize(*property).find("\"null\""), std::string::npos);
    }
  }
}

// A described reference is "$ref" with "description" beside it, never a
// one-member oneOf or allOf wrapped around the reference.
void expect_no_lone_reference_wrapper(const json::value& node, const std::string& where) {
  if (const auto* object = node.if_object()) {
    for (const char* key : {"oneOf", "allOf"}) {
      const auto* members = object->if_contains(key);
      if (members && members->is_array() && members->as_array().size() == 1 &&
          members->as_array().front().is_object() &&
          members->as_array().front().as_object().contains("$ref"))
        ADD_FAILURE() << where << " wraps one reference in " << key;
    }
    for (const auto& [name, child] : *object)
      expect_no_lone_reference_wrapper(child, where + "/" + std::string(name));
  } else if (const auto* array = node.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i)
      expect_no_lone_reference_wrapper((*array)[i], where + "/" + std::to_string(i));
  }
}

TEST_F(ApiDocument, DescribedReferencesStandBesideTheReference) {
  expect_no_lone_reference_wrapper(built_document(), "");
}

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
          // Plain text may say all there is of itself without a schema.
          for (const auto& [type, entry] : response->at("content").as_object()) {
            EXPECT_TRUE(entry.as_object().contains("schema") || type == "text/plain") << type;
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

// Every operation of the agent listener lists the 503 the frame gives it:
// no database connection in time, for every operation that takes one, and
// no place or no room for its body, for every operation that reads one.
TEST_F(ApiDocument, AgentOperationsListTheFramesOverload) {
  const json::value document = built_document();
  std::size_t operations = 0;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      const auto& op = item.as_object();
      if (!std::ranges::any_of(op.at("tags").as_array(), [](const json::value& t) {
            return t.as_string().starts_with("agent-");
          }))
        continue;
      const std::string id(op.at("operationId").as_string());
      SCOPED_TRACE(id);
      ++operations;
      const bool pool = id != "fleetStatus" && id != "fleetUpgradePgpKey";
      const auto* unavailable = op.at("responses").as_object().if_contains("503");
      if (!pool && !op.contains("requestBody")) {
        EXPECT_EQ(unavailable, nullptr);
        continue;
      }
      ASSERT_NE(unavailable, nullptr);
      const std::string text(unavailable->at("description").as_string());
      if (pool) {
        EXPECT_TRUE(text.starts_with("Overloaded") ||
                    text.find("`overloaded`: no database connection came free in time") !=
                        std::string::npos)
            << text;
      }
      if (op.contains("requestBody")) {
        EXPECT_NE(text.find("too many request bodies are being read, or held in memory, to take "
                            "this one now"),
                  std::string::npos)
            << text;
      }
      EXPECT_TRUE(unavailable->at("headers").as_object().contains("Retry-After"));
    }
  }
  EXPECT_EQ(operations, 51u);
}

// Every scheme a security requirement names is declared, as the server
// reads that credential.
TEST_F(ApiDocument, EverySecuritySchemeUsedIsDeclared) {
  const json::value document = built_document();
  const auto* declared = document.at("components").as_object().if_contains("securitySchemes");
  ASSERT_NE(declared, nullptr);
  std::set<std::string> used;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      if (!has(item.as_object(), "security")) continue;
      for (const auto& requirement : item.at("security").as_array())
        for (const auto& [name, scopes] : requirement.as_object()) used.emplace(name);
    }
  }
  // Twelve credentials of the Authorization header, each under three
  // scheme words; the client certificate, the session cookie and its CSRF
  // token.
  EXPECT_EQ(used.size(), 39u);
  for (const auto& name : used) {
    SCOPED_TRACE(name);
    const auto* scheme = declared->as_object().if_contains(name);
    ASSERT_NE(scheme, nullptr) << "used but not declared";
    EXPECT_FALSE(scheme->at("description").as_string().empty());
  }
  EXPECT_EQ(core::to_json_text(declared->at("fleetEnrollmentApiKey")),
            R"({"type":"http","scheme":"ApiKey","description":)"
            R"("The Fleet protocol's enrollment API key, sent as `Authorization: ApiKey <key>`."})");
  EXPECT_EQ(declared->at("agentMtls").at("type"), "mutualTLS");
  EXPECT_EQ(declared->at("enrollmentBearer").at("scheme"), "bearer");
  EXPECT_EQ(declared->at("apiTokenToken").at("scheme"), "Token");
  EXPECT_EQ(declared->at("session").at("in"), "cookie");
  EXPECT_EQ(core::to_json_text(declared->at("csrfToken")),
            R"({"type":"apiKey","name":"X-CSRF-Token","in":"header","description":)"
            R"("The session's CSRF token (`csrf_token` of `getMe`), sent beside the session )"
            R"(cookie on every method but GET, HEAD and OPTIONS."})");
}

// The readers of the request bodies, by the component schema that
// describes each body (an array body by the schema of its items).
using Check = std::vector<std::string> (*)(const json::object&, std::string_view);

// A body's schema with the two comparisons of its record: with its
// reader, and of its unsigned members' numbers.
struct Body {
  std::string name;
  Check reader;
  Check numbers;
};

// A reader whose forms are not compared: the members alone.
template <class T>
std::vector<std::string> members_of(const json::object& schemas, std::string_view name) {
  return api::openapi::reader_departures<T>(schemas, name);
}

template <class T>
Body body(std::string_view name) {
  return {std::string(name), &members_of<T>, &api::openapi::number_departures<T>};
}

// The readers of the request bodies, those the routes read with, by the
// component schema that describes what each route reads (its body's, or
// the part of its form that it reads); the routes are those of every test,
// so the list is made once.
const std::vector<Body>& body_readers(const std::vector<api::http::RouteInfo>& routes) {
  static std::optional<std::vector<Body>> made;
  if (made) return *made;
  std::vector<Body> out;
  std::set<std::string> named;
  for (const auto& route : routes) {
    if (route.body == nullptr) continue;
    const auto name = api::openapi::read_schema_name(route);
    if (!name) {
      ADD_FAILURE() << route.method << " " << route.path << " reads a "
                    << route.body->record << " and names no schema for it";
      continue;
    }
    if (named.insert(*name).second) out.push_back({*name, route.body->departures, route.body->numbers});
  }
  made = std::move(out);
  return *made;
}

// The readers of the connections' settings, by the schema of each kind's
// settings (a connection's `config`, which the kind reads).

const std::vector<Body>& settings_readers() {
  namespace connections = api::connections;
  static const std::vector<Body> settings = {
      body<api::directory::DirectoryConfig>("DirectoryConfig"),
      body<connections::VaultConfig>("VaultConfig"),
      body<connections::CyberArkConfig>("CyberArkConfig"),
      body<api::GitConfig>("GitConfig"),
      body<api::GrafanaConfig>("GrafanaConfig"),
      body<api::InfobloxConfig>("InfobloxConfig"),
  };
  return settings;
}

// Settings that no record reads, with what reads them instead.
const std::map<std::string_view, std::string_view>& settings_without_record() {
  static const std::map<std::string_view, std::string_view> settings = {
      {"InventoryConnectionConfig", "its three members are checked one by one, in written order"},
      {"GrafanaCloudConfig", "its shape is read by hand, a repeated key anywhere refused"},
  };
  return settings;
}

// Every settings schema that a connection's `config` names is declared and
// agrees with the reader of its kind.
TEST_F(ApiDocument, ConnectionSettingsSchemasAgreeWithTheirReaders) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  std::set<std::string> named;
  for (const auto& member : object_form(schemas.at("ConnectionUpdate"))
                                .at("properties")
                                .at("config")
                                .at("anyOf")
                                .as_array()) {
    // Beside the kinds' settings, null: left as they are.
    if (!member.as_object().contains("$ref")) {
      EXPECT_EQ(member, json::value(json::object{{"type", "null"}}));
      continue;
    }
    named.insert(std::string(json::value_to<std::string>(member.at("$ref")).substr(
        std::string_view("#/components/schemas/").size())));
  }
  EXPECT_EQ(named.size(), 8u);
  std::set<std::string> compared;
  for (const auto& [settings, reader, numbers] : settings_readers()) {
    SCOPED_TRACE(std::string(settings));
    compared.emplace(settings);
    EXPECT_EQ(reader(schemas, settings), std::vector<std::string>{});
    EXPECT_EQ(numbers(schemas, settings), std::vector<std::string>{});
  }
  for (const auto& [settings, reason] : settings_without_record()) compared.emplace(settings);
  for (const auto& settings : named) {
    EXPECT_TRUE(schemas.contains(settings)) << settings << " is not declared";
    EXPECT_TRUE(compared.contains(settings)) << settings << " is compared with no reader";
  }
  EXPECT_EQ(compared, named);
}

// A connection's `config` is read by its kind's settings schema: the
// records that carry `kind` beside it (Connection, ConnectionCreate) are a
// one-of of one whole object per kind, chosen by `kind`, whose object for
// each kind names that kind's settings; an update, which carries no kind,
// takes any kind's settings (or null, leaving them as they are).
TEST_F(ApiDocument, AConnectionsConfigNamesItsKindsSettings) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  const auto name_of = [](const json::value& ref) {
    const std::string text = json::value_to<std::string>(ref);
    return text.substr(text.rfind('/') + 1);
  };
  std::set<std::string> settings;
  for (const char* record : {"Connection", "ConnectionCreate"}) {
    SCOPED_TRACE(record);
    const auto& choice = schemas.at(record).as_object();
    EXPECT_EQ(choice.at("discriminator").at("propertyName"), "kind");
    const auto& mapping = choice.at("discriminator").at("mapping").as_object();
    std::set<std::string> members;
    for (const auto& member : choice.at("oneOf").as_array()) members.insert(name_of(member.at("$ref")));
    std::set<std::string> mapped;
    std::set<std::string> configs;
    for (const auto kind : core::EnumText<core::ConnectionKind>::texts) {
      SCOPED_TRACE(std::string(kind));
      ASSERT_TRUE(mapping.contains(kind));
      mapped.insert(name_of(mapping.at(kind)));
      const auto& member = object_form(schemas.at(name_of(mapping.at(kind))));
      EXPECT_EQ(member.at("properties").at("kind").at("enum"), json::array{json::value(kind)});
      const std::string config = name_of(member.at("properties").at("config").at("$ref"));
      EXPECT_TRUE(schemas.contains(config)) << config;
      EXPECT_EQ(schemas.at(config).at("additionalProperties"), false) << config;
      configs.insert(config);
    }
    EXPECT_EQ(mapped, members);
    EXPECT_EQ(configs.size(), core::EnumText<core::ConnectionKind>::texts.size());
    if (settings.empty()) settings = configs;
    EXPECT_EQ(configs, settings);
  }
  std::set<std::string> any;
  for (const auto& member :
       object_form(schemas.at("ConnectionUpdate")).at("properties").at("config").at("anyOf").as_array())
    if (member.as_object().contains("$ref")) any.insert(name_of(member.at("$ref")));
  EXPECT_EQ(any, settings);

  // Read as a JSON Schema checker reads it: a kind's config by its own
  // schema only, even where two kinds' settings could read the same object.
  json::object root;
  root["components"] = json::object{{"schemas", schemas}};
  const auto valid = [&](std::string_view schema, std::string_view value) {
    root["allOf"] = json::array{json::object{{"$ref", "#/components/schemas/" +
                                                          std::string(schema)}}};
    auto compiled = spec::compile_json_schema(root);
    EXPECT_TRUE(compiled.has_value());
    return compiled && spec::validate_json_schema(**compiled, json::parse(value)).empty();
  };
  EXPECT_TRUE(valid("ConnectionCreate",
                    R"({"name":"g","kind":"git","config":{"url":"https://g/r"}})"));
  EXPECT_TRUE(valid("ConnectionCreate",
                    R"({"name":"i","kind":"infoblox",)"
                    R"("config":{"url":"https://i/wapi/v2.12","username":"u"}})"));
  EXPECT_TRUE(valid("ConnectionCreate", R"({"name":"i","kind":"inventory","config":{}})"));
  EXPECT_TRUE(valid("ConnectionCreate", R"({"name":"i","kind":"inventory"})"));
  EXPECT_FALSE(valid("ConnectionCreate",
                     R"({"name":"v","kind":"vault","config":{"url":"https://v"}})"));
  EXPECT_FALSE(valid("ConnectionCreate",
                     R"({"name":"g","kind":"git","config":{"url":"https://g/r","match":"name"}})"));
  EXPECT_FALSE(valid("ConnectionCreate",
                     R"({"name":"g","kind":"git","config":{"url":"https://g/r","other":1}})"));
  EXPECT_FALSE(valid("ConnectionCreate", R"({"name":"x","kind":"other"})"));
  EXPECT_FALSE(valid("ConnectionCreate", R"({"name":"i","kind":"inventory","other":1})"));
  EXPECT_TRUE(valid("ConnectionUpdate", R"({"config":{"url":"https://i","username":"u"}})"));
  EXPECT_FALSE(valid("ConnectionUpdate", R"({"config":{"other":1}})"));
}

// Bodies that no record reads, with what reads them instead.
const std::map<std::string_view, std::string_view>& bodies_without_record() {
  static const std::map<std::string_view, std::string_view> bodies = {
      {"AnyObject", "the MCP message and the model stream: any object, passed on"},
      {"Binary", "bytes: catalog bundles and the collector protocol's messages"},
      {"AuditUnenroll", "only `reason` is kept, as sent; a body that does not read is no reason"},
      {"TelegrafTapBatch",
       "`metrics` of any object is taken; a batch that does not read is dropped"},
      {"VectorEvent", "each event is tried as a metric, then as a log: no one record"},
      {"TaldrinAgentResultsForm", "multipart: its `results` part is TaldrinAgentRunResult[]"},
  };
  return bodies;
}

// Bodies whose schema is given in the operation itself, no record read.
const std::map<std::string_view, std::string_view>& inline_bodies() {
  static const std::map<std::string_view, std::string_view> bodies = {
      {"vectorTapEvents", "tapped events, passed on as sent"},
      {"alloyTapRecords", "tapped OTLP records, passed on as sent"},
      {"fleetUploadChunk", "bytes of an upload"},
      {"pushInventory", "the CSV form: text read as a table"},
  };
  return bodies;
}

// Each body's schema says what its reader takes: the members, which are
// required, which take null, their types and whether others are refused.
TEST_F(ApiDocument, BodySchemasAgreeWithTheirReaders) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  // Differences the published schema keeps on purpose: `LiveState` marks
  // required the members the server always writes when it shows a state,
  // which a runner may leave out; `TelegrafStatistic` lists all four
  // members as required, where the reader takes a missing `tags` or
  // `fields` as an empty object; a case poll's `held` is published as
  // required, and a poll without it holds no cases.
  const std::map<std::string_view, std::vector<std::string>> kept = {
      {"TaldrinAgentCasePollBody",
       {"TaldrinAgentCasePollBody.held: the schema requires it, the reader does not"}},
      {"TaldrinAgentLivePost",
       {"TaldrinAgentLivePost.state.steps: the schema requires it, the reader does not",
        "TaldrinAgentLivePost.state.steps_more: the schema requires it, the reader does not",
        "TaldrinAgentLivePost.state.output: the schema requires it, the reader does not",
        "TaldrinAgentLivePost.state.output_dropped: the schema requires it, the reader does not"}},
      {"TelegrafTelemetry",
       {"TelegrafTelemetry.metrics[].tags: the schema requires it, the reader does not",
        "TelegrafTelemetry.metrics[].fields: the schema requires it, the reader does not"}},
  };
  for (const auto& [name, check, numbers] : body_readers(assembled_routes())) {
    SCOPED_TRACE(std::string(name));
    const auto kept_here = kept.find(name);
    EXPECT_EQ(check(schemas, name),
              kept_here != kept.end() ? kept_here->second : std::vector<std::string>{});
  }
}

// A body in each form a reader may take (the record's object, its array
// form, an enumeration as a one-key object) is taken by the route's reader
// exactly when the served document's schema of the body admits it, for
// every route that reads a record.
// The checker reads draft 7, whose tuple is `items` as a list: the
// document's `prefixItems` are given to it so.
void as_draft_7(json::value& node) {
  if (auto* object = node.if_object()) {
    if (auto* tuple = object->if_contains("prefixItems")) {
      json::value elements = std::move(*tuple);
      object->erase("prefixItems");
      (*object)["items"] = std::move(elements);
    }
    for (auto& [key, child] : *object) as_draft_7(child);
  } else if (auto* array = node.if_array()) {
    for (auto& child : *array) as_draft_7(child);
  }
}

TEST_F(ApiDocument, ABodyIsTakenExactlyWhenItsSchemaAdmitsIt) {
  const json::value document = built_document();
  json::value components = document.at("components").at("schemas");
  as_draft_7(components);
  json::object root;
  root["components"] = json::object{{"schemas", std::move(components)}};
  // Bodies whose sample holds a value the reader takes and its handler
  // judges: a role binding's scope is any object to the reader, one of
  // three shapes to the handler; an audit sink's `config` is any value to
  // the reader (null too) and judged by the sink's kind; a bulk action's
  // `ids` are any list to the reader, 1 to 1000 of them to the handler
  // (and to the schema: BoundsTheHandlersEnforceAreInTheSchemas).
  const std::set<std::string_view> judged_by_the_handler = {"RoleBindingCreate",
                                                            "AuditSinkCreate", "AgentBulk",
                                                            "HostBulk"};
  std::size_t routes = 0;
  std::size_t arrays_taken = 0;
  std::size_t keyed = 0;
  std::set<std::string> records;
  for (const auto& route : assembled_routes()) {
    if (route.body == nullptr) continue;
    const auto name = api::openapi::read_schema_name(route);
    if (!name) continue;
    SCOPED_TRACE(route.method + " " + route.path + " " + *name);
    if (judged_by_the_handler.contains(*name)) continue;
    ++routes;
    records.insert(*name);
    const auto forms = route.body->samples();
    ASSERT_GE(forms.size(), 2u);
    std::string ref = "#/components/schemas/" + *name;
    root["allOf"] = json::array{json::object{{"$ref", ref}}};
    auto checker = spec::compile_json_schema(root);
    ASSERT_TRUE(checker.has_value());
    for (std::size_t i = 0; i < forms.size(); ++i) {
      const json::value& body = forms[i];
      const auto refused = route.body->read(body);
      const auto findings = spec::validate_json_schema(**checker, body);
      const bool admitted = findings.empty();
      EXPECT_EQ(!refused.has_value(), admitted)
          << (i == 0 ? "object" : i == 1 ? "array" : "one-key enumeration") << " form "
          << core::to_json_text(body) << ": the reader "
          << (refused ? "refuses it (" + *refused + ")" : std::string("takes it"))
          << ", the schema " << (admitted ? "admits it" : "refuses it: " + findings.front().text);
      if (i == 1 && !refused) ++arrays_taken;
      if (i == 2) ++keyed;
    }
  }
  EXPECT_GT(routes, 60u);
  EXPECT_GT(arrays_taken, 50u);
  EXPECT_GT(keyed, 5u);
}

// The two things JSON Schema cannot say, where a validator of the document
// and a reader differ, and the only two: an integral number written with a
// fraction, which the readers refuse where a schema's `integer` admits it,
// and a UUID in another of its standard forms, which the readers take where
// `format: uuid` admits the hyphenated form alone. Each is met in a body of
// some route, and the API conventions page says both.
struct SchemaGap {
  std::string_view what;
  // Whether the property's schema is one the gap concerns.
  bool (*concerns)(const json::object& property);
  // The sample's value in the form the gap is about.
  json::value (*form)(const json::value& value);
  // What the reader does with it: takes it (true) or refuses it.
  bool reader_takes;
  // Words the page must say of it.
  std::string_view page_says;
};

const std::vector<SchemaGap>& schema_gaps() {
  static const std::vector<SchemaGap> gaps = {
      {"an integral number written with a fraction",
       [](const json::object& property) {
         const auto* type = property.if_contains("type");
         return type != nullptr && *type == "integer";
       },
       [](const json::value& value) { return json::value(value.to_number<double>()); }, false,
       "`5.0`"},
      {"a UUID in braces",
       [](const json::object& property) {
         const auto* format = property.if_contains("format");
         return format != nullptr && *format == "uuid";
       },
       [](const json::value& value) {
         return json::value("{" + std::string(value.as_string()) + "}");
       },
       true, "`urn:uuid:`"},
  };
  return gaps;
}

TEST_F(ApiDocument, ReadersAndSchemasDifferOnlyInWhatJsonSchemaCannotSay) {
  const json::value document = built_document();
  json::value components = document.at("components").at("schemas");
  as_draft_7(components);
  json::object root;
  root["components"] = json::object{{"schemas", components}};
  const auto& schemas = components.as_object();
  std::map<std::string_view, std::size_t> met;
  for (const auto& route : assembled_routes()) {
    if (route.body == nullptr) continue;
    const auto name = api::openapi::read_schema_name(route);
    if (!name || !schemas.contains(*name)) continue;
    const json::value sample = route.body->samples().front();
    const json::value* listed = object_form(schemas.at(*name)).if_contains("properties");
    if (!sample.is_object() || listed == nullptr) continue;
    root["allOf"] = json::array{json::object{{"$ref", "#/components/schemas/" + *name}}};
    auto checker = spec::compile_json_schema(root);
    ASSERT_TRUE(checker.has_value());
    for (const auto& gap : schema_gaps()) {
      for (const auto& [member, property] : listed->as_object()) {
        const auto* value = sample.as_object().if_contains(member);
        if (value == nullptr || !property.is_object() || !gap.concerns(property.as_object()))
          continue;
        if (gap.reader_takes ? !value->is_string() : !value->is_number()) continue;
        SCOPED_TRACE(route.method + " " + route.path + " " + std::string(member) + ": " +
                     std::string(gap.what));
        json::value body = sample;
        body.as_object()[member] = gap.form(*value);
        const bool taken = !route.body->read(body).has_value();
        EXPECT_EQ(taken, gap.reader_takes) << core::to_json_text(body);
        if (!gap.reader_takes)
          EXPECT_TRUE(spec::validate_json_schema(**checker, body).empty())
              << "the schema refuses it too";
        ++met[gap.what];
        break;
      }
    }
  }
  for (const auto& gap : schema_gaps()) EXPECT_GT(met[gap.what], 0u) << gap.what;
  // The page says both, as a list of exactly these two.
  const std::string page = read_all(fs::path(TD_SOURCE_DIR) / "docs" / "configuration.md");
  const auto at = page.find("### What the schemas cannot say");
  ASSERT_NE(at, std::string::npos);
  const std::string section = page.substr(at, page.find("\n#", at + 1) - at);
  std::size_t items = 0;
  for (std::size_t line = section.find("\n- "); line != std::string::npos;
       line = section.find("\n- ", line + 1))
    ++items;
  EXPECT_EQ(items, schema_gaps().size());
  for (const auto& gap : schema_gaps())
    EXPECT_NE(section.find(gap.page_says), std::string::npos) << gap.what;
}

// The bounds the handlers enforce beyond the readers are in the schemas: a
// bulk action's `ids` name 1 to 1000 objects, a change set is made of
// `changes` or reverts a revision but not both, a selector's In, NotIn,
// Glob and NotGlob need a value. Each body is refused by the schema
// exactly when the server refuses it.
TEST_F(ApiDocument, BoundsTheHandlersEnforceAreInTheSchemas) {
  const json::value document = built_document();
  json::value components = document.at("components").at("schemas");
  as_draft_7(components);
  json::object root;
  root["components"] = json::object{{"schemas", components}};
  const auto first_of = [&](std::string_view name) {
    return core::to_json_text(components.at(name).at("enum").at(0));
  };
  const auto ids = [](std::size_t n) {
    json::array out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(core::Uuid::v7().to_string());
    return core::to_json_text(json::value(std::move(out)));
  };
  const std::string host = R"({"action":)" + first_of("HostBulkAction") + R"(,"ids":)";
  const std::string import = R"({"kind":)" + first_of("ImportKind") +
                             R"(,"file_name":"a.toml","config":"","owner":"ops","selector":)";
  const std::string in = R"({"matchExpressions":[{"key":"env","operator":)";
  struct Case {
    std::string_view schema;
    std::string body;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"AgentBulk", R"({"action":"approve","ids":[]})", false},
      {"AgentBulk", R"({"action":"approve","ids":)" + ids(1001) + "}", false},
      {"AgentBulk", R"({"action":"approve","ids":)" + ids(1) + "}", true},
      {"AgentBulk", R"({"action":"approve","ids":)" + ids(1000) + "}", true},
      {"HostBulk", host + "[]}", false},
      {"HostBulk", host + ids(1001) + "}", false},
      {"HostBulk", host + ids(1) + "}", true},
      {"ChangeSetCreate", R"({"changes":[],"revert_revision":3})", false},
      {"ChangeSetCreate", R"([null,"",null,null,null,[],3])", false},
      {"ChangeSetCreate", R"({"changes":[],"revert_revision":null})", true},
      {"ChangeSetCreate", R"({"changes":null,"revert_revision":3})", true},
      {"ChangeSetCreate", R"({"revert_revision":3})", true},
      {"ChangeSetCreate", R"([null,"",null,null,null,[],null])", true},
      {"ImportRequest", import + in + R"("In","values":[]}]}})", false},
      {"ImportRequest", import + in + R"("In"}]}})", false},
      {"ImportRequest", import + in + R"("NotGlob","values":[]}]}})", false},
      {"ImportRequest", import + in + R"("In","values":["prod"]}]}})", true},
      {"ImportRequest", import + in + R"("Exists"}]}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.body);
    root["allOf"] =
        json::array{json::object{{"$ref", "#/components/schemas/" + std::string(c.schema)}}};
    auto checker = spec::compile_json_schema(root);
    ASSERT_TRUE(checker.has_value());
    EXPECT_EQ(spec::validate_json_schema(**checker, json::parse(c.body)).empty(), c.admitted);
  }
}

// An object schema that lists no members says that it takes any
// (`additionalProperties`), so that a generated client types it as an
// open object rather than as an object without members.
void expect_open_where_no_members(const json::value& node, const std::string& where,
                                  std::size_t& open) {
  if (const auto* object = node.if_object()) {
    bool is_object = false;
    if (const auto* type = object->if_contains("type")) {
      if (*type == "object") is_object = true;
      if (const auto* types = type->if_array())
        for (const auto& t : *types) is_object = is_object || t == "object";
    }
    if (is_object && !object->contains("properties") && !object->contains("propertyNames")) {
      const auto* more = object->if_contains("additionalProperties");
      if (more == nullptr)
        ADD_FAILURE() << where << ": an object of no members that does not say it takes any";
      else if (*more == true)
        ++open;
    }
    for (const auto& [name, child] : *object)
      expect_open_where_no_members(child, where + "/" + std::string(name), open);
  } else if (const auto* array = node.if_array()) {
    for (std::size_t i = 0; i < array->size(); ++i)
      expect_open_where_no_members((*array)[i], where + "/" + std::to_string(i), open);
  }
}

TEST_F(ApiDocument, ObjectsOfNoMembersTakeAnyMembers) {
  std::size_t open = 0;
  expect_open_where_no_members(built_document(), "", open);
  EXPECT_GT(open, 30u);
}

// An object of any members that may be null is the type list object and
// null, not a one-of (which the reader comparison cannot tell apart).
TEST_F(ApiDocument, AFreeObjectThatMayBeNullIsATypeList) {
  const json::value document = built_document();
  const auto& params = document.at("components")
                           .at("schemas")
                           .at("StartSuiteRunRequest")
                           .as_object()
                           .at("oneOf")
                           .at(0)
                           .at("properties")
                           .at("params")
                           .as_object();
  EXPECT_EQ(params.at("type"), json::array({"object", "null"}));
  EXPECT_FALSE(params.contains("oneOf"));
}

// Codes that reach no client as themselves: the Connect calls answer in
// the protocol's own codes (`internal`, `invalid_argument`, which their
// answers name); the telemetry store's refusal becomes a view's
// `history_status` or a deletion operation's outcome; an inventory
// connection's driver refuses a run only in a queued run's outcome (the
// run route refuses the kind before); and a database rule's `invalid`
// stands behind the handlers' own checks of the same values.
const std::set<std::string>& not_answered_codes() {
  static const std::set<std::string> codes = {
      "415 remotecfg.media_type", "400 remotecfg.invalid", "400 remotecfg.id",
      "503 telemetry.unavailable", "409 connection.kind", "400 invalid"};
  return codes;
}

// What each operation's handler, and the functions it calls, can give: the
// code census reads the server's sources (td-api), finds every function
// with the codes it makes and the functions it calls, and follows them
// from each route's handler. A call resolves to the functions of that
// name in the calling file, its header or source beside it and the files
// it includes; a call of a member to every member function of that name
// (a kind's driver is called through its interface). The request steps
// of the frame (the caller's context, the readers of the path, query and
// body) are the frame's to describe and are not followed from a route.
struct GivenCode {
  int status = 0;
  std::string code;
  std::string text;  // the detail the source gives it, when literal
  friend auto operator<=>(const GivenCode& a, const GivenCode& b) {
    return std::tie(a.status, a.code) <=> std::tie(b.status, b.code);
  }
  friend bool operator==(const GivenCode& a, const GivenCode& b) {
    return a.status == b.status && a.code == b.code;
  }
};

class CodeCensus {
 public:
  explicit CodeCensus(const fs::path& root) : root_(root) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root / "td-api")) {
      const fs::path& file = entry.path();
      if (!entry.is_regular_file() || (file.extension() != ".cpp" && file.extension() != ".hpp") ||
          file.stem().string().ends_with("_test"))
        continue;
      paths.push_back(file);
    }
    std::ranges::sort(paths);
    for (const auto& path : paths) read_file(path);
    for (std::size_t f = 0; f < files_.size(); ++f) index_[files_[f].relative] = f;
    for (std::size_t i = 0; i < functions_.size(); ++i) {
      by_name_[functions_[i].name].push_back(i);
      if (functions_[i].member) members_[functions_[i].name].push_back(i);
    }
  }

  // (method, path) -> the codes its handler can give, for every route the
  // sources register; `unmatched` gets the registrations whose path does
  // not read as text.
  // A route's handler as the sources register it: what it can give, the
  // readings it records by hand (record and options, as written) and the
  // record readings its handler runs.
  struct RouteHandler {
    std::set<GivenCode> codes;
    std::set<std::pair<std::string, std::string>> recorded;
    std::set<std::pair<std::string, std::string>> runs;
  };

  std::map<std::pair<std::string, std::string>, RouteHandler> route_handlers(
      std::vector<std::string>& unmatched) const {
    std::map<std::pair<std::string, std::string>, RouteHandler> out;
    static const std::regex route_call(R"(\.route\s*\()");
    static const std::regex agent_entry(R"re(\{\s*"([A-Z]+)",\s*"(/[^"]*)",\s*"([A-Za-z]+)")re");
    for (std::size_t f = 0; f < files_.size(); ++f) {
      const SourceFile& file = files_[f];
      for (std::sregex_iterator it(file.text.begin(), file.text.end(), route_call), end; it != end;
           ++it) {
        const std::size_t open = it->position() + it->length() - 1;
        const std::size_t close = matching(file.shape, open);
        if (close == std::string::npos) continue;
        const auto args = split_arguments(file, open + 1, close);
        if (args.size() < 4) continue;
        const auto method = literal_or_constant(file, args[0]);
        const auto path = literal_or_constant(file, args[1]);
        // A family of paths made by a format.
        const auto paths = formatted_path(file, args[1]);
        if (method && !path && paths) {
          follow(out[{*method, *paths}], f, args[args.size() >= 6 ? 5 : 3].first, close);
          continue;
        }
        if (!method || !path) {
          unmatched.push_back(file.relative + ": " + file.text.substr(open, 80));
          continue;
        }
        // The handler is what follows the description (and, with a tag,
        // the tag and the schema collector).
        const std::size_t from = args.size() >= 6 ? 5 : 3;
        follow(out[{*method, *path}], f, args[from].first, close);
      }
      // The collection routes of one kind of record: a list, a create and a
      // delete under one path.
      static const std::regex collection(R"re(add_collection_routes<)re");
      for (std::sregex_iterator it(file.text.begin(), file.text.end(), collection), end;
           it != end; ++it) {
        const std::size_t open = file.shape.find('(', it->position());
        const std::size_t close = matching(file.shape, open);
        if (close == std::string::npos) continue;
        const std::string call = file.text.substr(open, close - open);
        static const std::regex path(R"re(\.path\s*=\s*"([^"]+)")re");
        std::smatch m;
        if (!std::regex_search(call, m, path)) continue;
        for (const auto& [member, method, suffix] :
             {std::tuple<std::string, std::string, std::string>{".list", "GET", ""},
              {".create", "POST", ""},
              {".remove", "DELETE", "/{id}"}}) {
          const std::size_t at = file.text.find(member + " = {", open);
          if (at == std::string::npos || at > close) continue;
          const std::size_t brace = file.text.find('{', at);
          follow(out[{method, m[1].str() + suffix}], f, brace, matching(file.shape, brace));
        }
      }
      for (std::sregex_iterator it(file.text.begin(), file.text.end(), agent_entry), end;
           it != end; ++it) {
        const std::size_t open = it->position();
        const std::size_t close = matching(file.shape, open);
        if (close == std::string::npos) continue;
        follow(out[{(*it)[1].str(), (*it)[2].str()}], f, open + it->length(), close);
      }
    }
    return out;
  }

 private:
  struct SourceFile {
    std::string relative;
    std::string text;   // comments blanked
    std::string shape;  // comments, literals and preprocessor lines blanked
    std::vector<std::string> near;  // itself, its pair, what it includes and their pairs
    std::set<std::string> virtuals;  // the member functions it declares virtual
  };
  struct Function {
    std::string name;
    std::size_t file = 0;
    std::size_t begin = 0, end = 0;
    bool member = false;
    bool overrides = false;  // a virtual member's definition
  };

  static std::string pair_of(const std::string& relative) {
    if (relative.ends_with(".cpp")) return relative.substr(0, relative.size() - 4) + ".hpp";
    if (relative.ends_with(".hpp")) return relative.substr(0, relative.size() - 4) + ".cpp";
    return relative;
  }

  void read_file(const fs::path& path) {
    SourceFile file;
    file.relative = fs::relative(path, root_).string();
    const std::string raw = read_all(path);
    file.text = raw;
    file.shape = raw;
    // Blank comments in both, literals' contents in the shape.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '/' && i + 1 < raw.size() && raw[i + 1] == '/') {
        while (i < raw.size() && raw[i] != '\n') file.text[i] = file.shape[i] = ' ', ++i;
      } else if (c == '/' && i + 1 < raw.size() && raw[i + 1] == '*') {
        const std::size_t end = std::min(raw.find("*/", i + 2), raw.size() - 2) + 2;
        for (; i < end; ++i)
          if (raw[i] != '\n') file.text[i] = file.shape[i] = ' ';
        --i;
      } else if (c == 'R' && i + 1 < raw.size() && raw[i + 1] == '"' &&
                 (i == 0 || !std::isalnum(static_cast<unsigned char>(raw[i - 1])))) {
        const std::size_t paren = raw.find('(', i + 2);
        const std::string closing = ")" + raw.substr(i + 2, paren - i - 2) + "\"";
        const std::size_t end = raw.find(closing, paren);
        for (std::size_t j = paren + 1; j < end; ++j)
          if (raw[j] != '\n') file.shape[j] = ' ';
        i = end + closing.size() - 1;
      } else if (c == '"' ||
                 (c == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(raw[i - 1]))))) {
        std::size_t j = i + 1;
        for (; j < raw.size() && raw[j] != c && raw[j] != '\n'; ++j) {
          if (raw[j] == '\\') file.shape[j++] = ' ';
          file.shape[j] = ' ';
        }
        i = j;
      }
    }
    static const std::regex include(R"re(#include\s+"(td-api/[^"]+)")re");
    file.near = {file.relative, pair_of(file.relative)};
    for (std::sregex_iterator it(raw.begin(), raw.end(), include), end; it != end; ++it) {
      file.near.push_back((*it)[1].str());
      file.near.push_back(pair_of((*it)[1].str()));
    }
    // Preprocessor lines take no part in the shape.
    for (std::size_t i = 0; i < file.shape.size();) {
      std::size_t end = file.shape.find('\n', i);
      if (end == std::string::npos) end = file.shape.size();
      const std::size_t first = file.shape.find_first_not_of(" \t", i);
      if (first < end && file.shape[first] == '#') {
        std::size_t last = end;
        while (last > i && file.shape[last - 1] == '\\') {  // continued lines
          last = file.shape.find('\n', last + 1);
          if (last == std::string::npos) last = file.shape.size();
          end = last;
        }
        for (std::size_t j = i; j < end; ++j) file.shape[j] = ' ';
      }
      i = end + 1;
    }
    static const std::regex virtual_member(R"(\bvirtual\s+[^;{}]*?\b(\w+)\s*\()");
    for (std::sregex_iterator it(file.shape.begin(), file.shape.end(), virtual_member), end;
         it != end; ++it)
      file.virtuals.insert((*it)[1].str());
    const std::size_t index = files_.size();
    files_.push_back(std::move(file));
    find_functions(index);
  }

  static std::size_t matching(const std::string& shape, std::size_t open) {
    const char o = shape[open];
    const char c = o == '(' ? ')' : o == '{' ? '}' : ']';
    int depth = 0;
    for (std::size_t i = open; i < shape.size(); ++i) {
      if (shape[i] == o) ++depth;
      if (shape[i] == c && --depth == 0) return i;
    }
    return std::string::npos;
  }

  void find_functions(std::size_t index) {
    const std::string& shape = files_[index].shape;
    static const std::regex qualifiers(
        R"(^\s*(const|noexcept|override|final|mutable|&|&&|->[^{;]*|\s)*$)");
    static const std::set<std::string> keywords = {
        "if",       "for",      "while",  "switch",   "catch", "return", "sizeof",
        "decltype", "requires", "alignas", "co_return", "co_await", "noexcept", "static_assert"};
    std::vector<bool> class_scopes;  // for each open scope, whether it is a class's
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == '}') {
        if (!class_scopes.empty()) class_scopes.pop_back();
        continue;
      }
      if (shape[i] != '{') continue;
      std::size_t start = i;
      while (start > 0 && shape[start - 1] != ';' && shape[start - 1] != '{' &&
             shape[start - 1] != '}')
        --start;
      const std::string head = shape.substr(start, i - start);
      const std::size_t close_paren = head.rfind(')');
      bool function = false;
      if (close_paren != std::string::npos &&
          std::regex_match(head.substr(close_paren + 1), qualifiers)) {
        // The parenthesis that opens the parameters, and the name before it.
        int depth = 0;
        std::size_t open_paren = std::string::npos;
        for (std::size_t j = close_paren + 1; j-- > 0;) {
          if (head[j] == ')') ++depth;
          if (head[j] == '(' && --depth == 0) {
            open_paren = j;
            break;
          }
        }
        std::size_t name_end = open_paren;
        while (name_end != std::string::npos && name_end > 0 && head[name_end - 1] == ' ')
          --name_end;
        std::size_t name_begin = name_end;
        while (name_begin != std::string::npos && name_begin > 0 &&
               (std::isalnum(static_cast<unsigned char>(head[name_begin - 1])) ||
                head[name_begin - 1] == '_'))
          --name_begin;
        if (name_begin != std::string::npos && name_begin < name_end) {
          const std::string name = head.substr(name_begin, name_end - name_begin);
          if (!keywords.contains(name) && !std::isdigit(static_cast<unsigned char>(name[0]))) {
            const bool qualified = name_begin >= 2 && head.substr(name_begin - 2, 2) == "::";
            const bool in_class = !class_scopes.empty() && class_scopes.back();
            const std::size_t end = matching(shape, i);
            if (end != std::string::npos) {
              const bool overrides =
                  head.substr(close_paren + 1).find("override") != std::string::npos;
              functions_.push_back({name, index, i, end, qualified || in_class, overrides});
              i = end;  // what a function holds is its own
              function = true;
            }
          }
        }
      }
      if (function) continue;
      static const std::regex class_head(R"(\b(struct|class|union)\b)");
      class_scopes.push_back(std::regex_search(head, class_head));
    }
  }

  // The top-level arguments of a call between `from` and `to`, as ranges.
  static std::vector<std::pair<std::size_t, std::size_t>> split_arguments(const SourceFile& file,
                                                                          std::size_t from,
                                                                          std::size_t to) {
    std::vector<std::pair<std::size_t, std::size_t>> args;
    int depth = 0;
    std::size_t start = from;
    for (std::size_t i = from; i < to; ++i) {
      const char c = file.shape[i];
      if (c == '(' || c == '{' || c == '[') ++depth;
      if (c == ')' || c == '}' || c == ']') --depth;
      if (c == ',' && depth == 0) {
        args.emplace_back(start, i);
        start = i + 1;
      }
    }
    args.emplace_back(start, to);
    return args;
  }

  // The paths a local made by a format names, as a pattern ("{}" any
  // segment).
  static std::optional<std::string> formatted_path(const SourceFile& file,
                                                   std::pair<std::size_t, std::size_t> range) {
    const std::string arg(
        core::trim_white_space(file.text.substr(range.first, range.second - range.first)));
    std::smatch m;
    if (!std::regex_match(arg, std::regex(R"(^[A-Za-z_]\w*$)"))) return std::nullopt;
    const std::regex made("\\b" + arg + R"re(\s*=\s*fmt::format\(\s*"([^"]*)")re");
    if (!std::regex_search(file.text, m, made)) return std::nullopt;
    std::string format = m[1].str(), pattern = "^";
    for (std::size_t i = 0; i < format.size(); ++i) {
      if (format.compare(i, 2, "{{") == 0) pattern += "\\{", ++i;
      else if (format.compare(i, 2, "}}") == 0) pattern += "\\}", ++i;
      else if (format.compare(i, 2, "{}") == 0) pattern += "[^/]+", ++i;
      else if (std::isalnum(static_cast<unsigned char>(format[i])) || format[i] == '/' ||
               format[i] == '-' || format[i] == '_')
        pattern += format[i];
      else
        pattern += std::string("\\") + format[i];
    }
    return "~" + pattern + "$";
  }

  std::optional<std::string> literal_or_constant(
      const SourceFile& file, std::pair<std::size_t, std::size_t> range) const {
    std::string arg = file.text.substr(range.first, range.second - range.first);
    arg = std::string(core::trim_white_space(arg));
    static const std::regex literal(R"re(^"([^"]*)"$)re");
    std::smatch m;
    if (std::regex_match(arg, m, literal)) return m[1].str();
    static const std::regex name(R"(^[A-Za-z_]\w*$)");
    if (!std::regex_match(arg, name)) return std::nullopt;
    const std::regex constant("\\b" + arg + R"re(\s*=\s*"([^"]*)")re");
    if (std::regex_search(file.text, m, constant)) return m[1].str();
    for (const auto& near : file.near)
      if (auto at = index_.find(near); at != index_.end() &&
                                       std::regex_search(files_[at->second].text, m, constant))
        return m[1].str();
    return std::nullopt;
  }

  // The functions a text of `file` calls (or, `any`, names).
  std::vector<std::size_t> callees(std::size_t f, std::size_t from, std::size_t to, bool any) const {
    const SourceFile& file = files_[f];
    std::vector<std::size_t> out;
    const std::string& s = file.shape;
    for (std::size_t i = from; i < to; ++i) {
      if (!(std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_') ||
          (i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_')))
        continue;
      std::size_t j = i;
      while (j < to && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      const std::string name = s.substr(i, j - i);
      std::size_t k = j;
      while (k < to && s[k] == ' ') ++k;
      if (k < to && s[k] == '<') {  // template arguments
        int depth = 0;
        std::size_t t = k;
        for (; t < to; ++t) {
          if (s[t] == '<') ++depth;
          if (s[t] == '>' && --depth == 0) break;
          if (s[t] == ';' || s[t] == '{' || s[t] == '}') break;
        }
        if (t < to && s[t] == '>') {
          k = t + 1;
          while (k < to && s[k] == ' ') ++k;
        }
      }
      std::size_t b = i;
      while (b > 0 && (s[b - 1] == ' ' || s[b - 1] == '\n')) --b;
      // Called, or passed by its address.
      const bool called = (k < to && s[k] == '(') || (b > 0 && s[b - 1] == '&');
      const bool member = b > 0 && (s[b - 1] == '.' || (b > 1 && s[b - 1] == '>' && s[b - 2] == '-'));
      i = j - 1;
      if (!called && !any) continue;
      if (member) {
        // A virtual member that a file near the call declares, wherever
        // it is defined; another in the files near the call.
        const bool dispatched = std::ranges::any_of(file.near, [&](const std::string& near) {
          const auto at = index_.find(near);
          return at != index_.end() && files_[at->second].virtuals.contains(name);
        });
        if (auto at = members_.find(name); at != members_.end() && called)
          for (std::size_t candidate : at->second) {
            const std::string& where = files_[functions_[candidate].file].relative;
            if ((dispatched && functions_[candidate].overrides) ||
                std::ranges::find(file.near, where) != file.near.end())
              out.push_back(candidate);
          }
        continue;
      }
      auto at = by_name_.find(name);
      if (at == by_name_.end()) continue;
      const std::size_t found = out.size();
      for (std::size_t candidate : at->second) {
        const std::string& where = files_[functions_[candidate].file].relative;
        if (std::ranges::find(file.near, where) != file.near.end()) out.push_back(candidate);
      }
      if (out.size() != found) continue;
      // Declared in a header near the call and defined in a source that
      // includes that header.
      for (const auto& header : file.near) {
        const auto h = index_.find(header);
        if (!header.ends_with(".hpp") || h == index_.end() ||
            !std::regex_search(files_[h->second].shape, std::regex("\\b" + name + "\\s*\\(")))
          continue;
        for (std::size_t candidate : at->second) {
          const auto& near = files_[functions_[candidate].file].near;
          if (std::ranges::find(near, header) != near.end()) out.push_back(candidate);
        }
      }
    }
    return out;
  }

  // Whether a function belongs to the request steps of the frame, which
  // the frame describes by the operation's access class, method and
  // parameters: the caller's context and the access rules, the readers of
  // the path, query and body, the handler call; and the mapping of the
  // database's failures, whose rules stand behind the handlers' own checks
  // (a pool that gives no connection is the frame's 503).
  bool is_frame_step(std::size_t function) const {
    static const std::vector<std::string> frame = {
        "td-api/auth/tenant_context",     "td-api/auth/checks",
        "td-api/auth/principal",          "td-api/auth/platform",
        "td-api/auth/tenant_tx",          "td-api/auth/access",
        "td-api/mgmt/common/tenant_work", "td-api/mgmt/common/outside_work",
        "td-api/common/handler_call",     "td-api/common/extract",
        "td-api/common/endpoint_access",  "td-api/mgmt/secrets/tenant_step",
        "td-api/openapi/",                "td-api/http/",
        "td-api/server/",                 "td-api/error_map"};
    const std::string& where = files_[functions_[function].file].relative;
    return std::ranges::any_of(frame, [&](const std::string& p) { return where.starts_with(p); });
  }

  std::set<GivenCode> made_in(const Function& function) const {
    static const std::regex made(
        R"re(make_api_error(?:_with_detail)?\(\s*([0-9]{3}),\s*"([a-z_.]+)"(?:,\s*"((?:[^"\\]|\\.)*)")?)re");
    static const std::regex refused(
        R"re(make_validation_error(?:_with_detail)?\(\s*"([a-z_.]+)"(?:,\s*"((?:[^"\\]|\\.)*)")?)re");
    static const std::regex named(
        R"re(make_(not_found|overloaded|authz_evaluation|internal)_error\()re");
    static const std::map<std::string, std::string> given_as = {{"suite_run.no_runner", "409"}};
    const std::string& text = files_[function.file].text;
    const std::string body = text.substr(function.begin, function.end - function.begin);
    std::set<GivenCode> out;
    // A detail written as literals one after another is their text.
    const auto detail = [&](const std::smatch& m, int group) {
      std::string text = m[group].str();
      static const std::regex next(R"re(^\s*"((?:[^"\\]|\\.)*)")re");
      std::smatch more;
      for (auto at = m[0].second; std::regex_search(at, body.cend(), more, next);
           at = more[0].second)
        text += more[1].str();
      return text;
    };
    for (std::sregex_iterator it(body.begin(), body.end(), made), end; it != end; ++it)
      out.insert({std::stoi((*it)[1].str()), (*it)[2].str(), detail(*it, 3)});
    for (std::sregex_iterator it(body.begin(), body.end(), refused), end; it != end; ++it) {
      const std::string code = (*it)[1].str();
      out.insert({given_as.contains(code) ? std::stoi(given_as.at(code)) : 422, code,
                  detail(*it, 2)});
    }
    for (std::sregex_iterator it(body.begin(), body.end(), named), end; it != end; ++it) {
      const std::string kind = (*it)[1].str();
      if (kind == "not_found") out.insert({404, "not_found", ""});
      if (kind == "overloaded") out.insert({503, "overloaded", ""});
      if (kind == "authz_evaluation") out.insert({500, "authz.evaluation_failed", ""});
      if (kind == "internal") out.insert({500, "internal", ""});
    }
    return out;
  }

  // The last name of a qualified one ("td::telegraf::TELEMETRY_READING").
  static std::string last_name(const std::string& name) {
    const std::size_t at = name.rfind("::");
    return at == std::string::npos ? name : name.substr(at + 2);
  }

  // The readings a text records by hand, and the record readings it runs.
  static void readings_in(const std::string& text, RouteHandler& out) {
    static const std::regex recorded(R"(body_reading<\s*([\w:]+)\s*,\s*([\w:]+)\s*>)");
    static const std::regex runs(
        R"((?:from_json|read_body_record|read_form_record)<\s*([\w:]+)\s*>\s*\(([^;]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), recorded), end; it != end; ++it)
      out.recorded.insert({last_name((*it)[1].str()), last_name((*it)[2].str())});
    for (std::sregex_iterator it(text.begin(), text.end(), runs), end; it != end; ++it) {
      static const std::regex options(R"(,\s*([\w:]+)\s*\)\s*$)");
      std::smatch m;
      const std::string args = (*it)[2].str();
      const std::string with = std::regex_search(args, m, options) ? last_name(m[1].str()) : "";
      out.runs.insert({last_name((*it)[1].str()), with});
    }
  }

  void follow(RouteHandler& out, std::size_t f, std::size_t from, std::size_t to) const {
    out.codes.merge(codes_from(f, from, to, &out));
    readings_in(files_[f].text.substr(from, to - from), out);
  }

  std::set<GivenCode> codes_from(std::size_t f, std::size_t from, std::size_t to,
                                 RouteHandler* readings = nullptr) const {
    std::set<GivenCode> out;
    std::vector<std::size_t> todo;
    for (std::size_t root : callees(f, from, to, true)) todo.push_back(root);
    std::set<std::size_t> seen;
    while (!todo.empty()) {
      const std::size_t at = todo.back();
      todo.pop_back();
      if (!seen.insert(at).second || is_frame_step(at)) continue;
      const Function& function = functions_[at];
      if (readings != nullptr)
        readings_in(files_[function.file].text.substr(function.begin, function.end - function.begin),
                    *readings);
      for (const auto& code : made_in(function)) {
        auto [it, added] = out.insert(code);
        if (!added && it->text.empty() && !code.text.empty()) {
          out.erase(it);
          out.insert(code);
        }
      }
      for (std::size_t next : callees(function.file, function.begin, function.end, false))
        todo.push_back(next);
    }
    return out;
  }

  fs::path root_;
  std::vector<SourceFile> files_;
  std::map<std::string, std::size_t> index_;
  std::vector<Function> functions_;
  std::map<std::string, std::vector<std::size_t>> by_name_;
  std::map<std::string, std::vector<std::size_t>> members_;
};

// The codes each operation can give, as the census finds them in the
// sources: (operation id, status, code) -> the source's detail.
std::map<std::tuple<std::string, int, std::string>, std::string> given_codes(
    const std::vector<api::http::RouteInfo>& routes, std::vector<std::string>& missed) {
  const CodeCensus census(TD_SOURCE_DIR);
  std::vector<std::string> unmatched;
  const auto by_route = census.route_handlers(unmatched);
  // A registration whose path is not written out (a helper's, which its
  // callers name) is found through those callers.
  std::map<std::tuple<std::string, int, std::string>, std::string> out;
  for (const auto& route : routes) {
    if (!route.operation.id) continue;
    auto at = by_route.find({route.method, route.path});
    // A path of a family made by a format.
    if (at == by_route.end())
      at = std::ranges::find_if(by_route, [&](const auto& registered) {
        return registered.first.first == route.method && registered.first.second.starts_with("~") &&
               std::regex_match(route.path, std::regex(registered.first.second.substr(1)));
      });
    if (at == by_route.end()) {
      missed.push_back(route.method + " " + route.path + " (" + *route.operation.id + ")");
      continue;
    }
    for (const auto& code : at->second.codes)
      if (!not_answered_codes().contains(std::to_string(code.status) + " " + code.code))
        out[{*route.operation.id, code.status, code.code}] = code.text;
  }
  return out;
}

// The frame lists under each operation the codes its handler can give
// (td-api/app/given_codes.inc): the census of the sources writes that table
// with TD_WRITE_DOCS=1 (build again and rerun to write the document), and
// holds it to the sources otherwise. Every route of the applications is
// found in the sources, so the census covers every operation.
TEST_F(OpenApiCopy, HoldsTheCodesEveryHandlerCanGive) {
  std::vector<std::string> missed;
  const auto given = given_codes(assembled_routes(), missed);
  for (const auto& route : missed) ADD_FAILURE() << "the census finds no handler of " << route;
  std::string table =
      "// The codes each operation's handler, and the functions it calls, can give:\n"
      "// written by the code census (taldctl/docs_test.cpp) with TD_WRITE_DOCS=1.\n"
      "// clang-format off\n";
  for (const auto& [key, text] : given) {
    const auto& [id, status, code] = key;
    table += fmt::format("{{\"{}\", {}, \"{}\", \"{}\"}},\n", id, status, code, text);
  }
  table += "// clang-format on\n";
  const fs::path copy = fs::path(TD_SOURCE_DIR) / "td-api" / "app" / "given_codes.inc";
  if (const char* write = std::getenv("TD_WRITE_DOCS"); write && std::string(write) == "1") {
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << table;
    return;
  }
  EXPECT_GT(given.size(), 500u);
  EXPECT_TRUE(read_all(copy) == table)
      << copy << " differs from what the handlers can give; rerun this test with TD_WRITE_DOCS=1, "
                 "build, and rerun it to write the document";
}

// Every code an operation's handler can give is named under its status on
// that operation (shared answers written out), for every operation.
TEST_F(ApiDocument, EveryOperationNamesEveryCodeItsHandlerCanGive) {
  const json::value document = built_document();
  const json::object& shared = document.at("components").at("responses").as_object();
  std::map<std::pair<std::string, std::string>, std::string> said;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      const auto* id = item.as_object().if_contains("operationId");
      const auto* responses = item.as_object().if_contains("responses");
      if (id == nullptr || responses == nullptr) continue;
      for (const auto& [status, answer] : responses->as_object()) {
        const json::value* text = &answer;
        if (const auto* ref = answer.as_object().if_contains("$ref")) {
          std::string_view name = ref->as_string();
          name.remove_prefix(name.rfind('/') + 1);
          text = &shared.at(name);
        }
        said[{std::string(id->as_string()), std::string(status)}] += core::to_json_text(*text);
      }
    }
  }
  std::vector<std::string> missed;
  const auto given = given_codes(assembled_routes(), missed);
  std::size_t checked = 0;
  for (const auto& [key, text] : given) {
    const auto& [id, status, code] = key;
    if (not_answered_codes().contains(std::to_string(status) + " " + code)) continue;
    ++checked;
    const std::string& text_said = said[std::make_pair(id, std::to_string(status))];
    EXPECT_NE(text_said.find("`" + code + "`"), std::string::npos)
        << id << " can give " << status << " " << code << ", which it does not name under "
        << status;
  }
  EXPECT_GT(checked, 500u);
}

// A route that records by hand what it reads its body as (a handler that
// reads the body itself) runs that reading: its handler, or a function it
// calls, reads the same record, with the same options where it names them.
TEST_F(ApiDocument, EveryRouteRunsTheReadingItRecords) {
  const CodeCensus census(TD_SOURCE_DIR);
  std::vector<std::string> unmatched;
  std::size_t recorded = 0;
  for (const auto& [route, handler] : census.route_handlers(unmatched)) {
    for (const auto& [record, options] : handler.recorded) {
      ++recorded;
      const bool runs = std::ranges::any_of(handler.runs, [&](const auto& read) {
        return read.first == record && (read.second.empty() || read.second == options);
      });
      EXPECT_TRUE(runs) << route.first << " " << route.second << " records the reading of "
                        << record << " with " << options
                        << ", which its handler never runs";
    }
  }
  EXPECT_GT(recorded, 5u);
}

// Every code the server's sources give an answer with is named by the
// document under the answer's status, by some operation: a code that no
// test reaches is still found here. (Which operations name it is the
// described-answers check of the tests that reach it.)
TEST_F(ApiDocument, EveryCodeTheSourcesGiveIsNamedUnderItsStatus) {
  const json::value document = built_document();
  const json::object& shared = document.at("components").at("responses").as_object();
  // What the document says under each status, shared answers written out.
  std::map<std::string, std::string> said;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      const auto* responses = item.as_object().if_contains("responses");
      if (responses == nullptr) continue;
      for (const auto& [status, answer] : responses->as_object()) {
        const json::value* text = &answer;
        if (const auto* ref = answer.as_object().if_contains("$ref")) {
          std::string_view name = ref->as_string();
          name.remove_prefix(name.rfind('/') + 1);
          text = &shared.at(name);
        }
        said[std::string(status)] += core::to_json_text(*text);
      }
    }
  }
  const std::set<std::string>& not_answered = not_answered_codes();
  // Refusals made as a validation failure and given another status.
  const std::map<std::string, std::string> given_as = {{"suite_run.no_runner", "409"}};
  const std::regex made(R"re(make_api_error(?:_with_detail)?\(\s*([0-9]{3}),\s*"([a-z_.]+)")re");
  const std::regex refused(R"re(make_validation_error(?:_with_detail)?\(\s*"([a-z_.]+)")re");
  std::size_t codes = 0;
  const fs::path root = TD_SOURCE_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& file = entry.path();
    const std::string relative = fs::relative(file, root).string();
    if (!entry.is_regular_file() || !relative.starts_with("td-") ||
        (file.extension() != ".cpp" && file.extension() != ".hpp") ||
        file.stem().string().ends_with("_test"))
      continue;
    const std::string source = read_all(file);
    const auto check = [&](const std::string& status, const std::string& code) {
      ++codes;
      if (not_answered.contains(status + " " + code)) return;
      EXPECT_NE(said[status].find("`" + code + "`"), std::string::npos)
          << relative << " answers " << status << " " << code
          << ", which no operation of the document names under " << status;
    };
    for (std::sregex_iterator it(source.begin(), source.end(), made), end; it != end; ++it)
      check((*it)[1].str(), (*it)[2].str());
    for (std::sregex_iterator it(source.begin(), source.end(), refused), end; it != end; ++it)
      check(given_as.contains((*it)[1].str()) ? given_as.at((*it)[1].str()) : "422",
            (*it)[1].str());
  }
  EXPECT_GT(codes, 300u);
}

// Every operation's request body is compared with its reader above, or is
// one that no record reads.
TEST_F(ApiDocument, EveryRequestBodyHasItsReaderCompared) {
  const json::value document = built_document();
  std::set<std::string_view> compared;
  for (const auto& [name, check, numbers] : body_readers(assembled_routes())) compared.insert(name);
  std::set<std::string> seen;
  std::size_t bodies = 0;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      const auto* body = item.as_object().if_contains("requestBody");
      if (body == nullptr) continue;
      const std::string id(item.at("operationId").as_string());
      for (const auto& [type, content] : body->at("content").as_object()) {
        SCOPED_TRACE(id + " " + std::string(type));
        ++bodies;
        const json::object& schema = content.at("schema").as_object();
        const json::object* named = &schema;
        if (const auto* items = schema.if_contains("items"))
          if (items->as_object().contains("$ref")) named = &items->as_object();
        if (const auto* ref = named->if_contains("$ref")) {
          std::string_view name = ref->as_string();
          name.remove_prefix(name.rfind('/') + 1);
          seen.emplace(name);
          EXPECT_TRUE(compared.contains(name) || bodies_without_record().contains(name))
              << name << " has no reader in the comparison";
        } else {
          EXPECT_TRUE(inline_bodies().contains(id)) << "an inline body no reader is named for";
        }
      }
    }
  }
  EXPECT_GT(bodies, 100u);
  // The results form's `results` part is compared by its items' schema.
  seen.emplace("TaldrinAgentRunResult");
  for (const auto& [name, check, numbers] : body_readers(assembled_routes()))
    EXPECT_TRUE(seen.contains(std::string(name))) << name << ": no operation takes it";
  for (const auto& [name, reason] : bodies_without_record())
    EXPECT_TRUE(seen.contains(std::string(name))) << name << ": no operation takes it";
}

// The records that the server writes into its answers, by the component
// schema that describes each, compared for the numbers of their unsigned
// members (the request bodies are compared above, with their readers).
// Each is compared for its nulls too: a member is documented as taking
// null exactly when its writer writes null.
using NullCheck = std::vector<std::string> (*)(const json::object&, const std::set<std::string>&,
                                               std::string_view);
struct Written {
  std::string_view name;
  Check numbers;
  NullCheck nulls;
  NullCheck required;
};

template <class T>
Written written(std::string_view name) {
  return {name, &api::openapi::number_departures<T>, &api::openapi::null_departures<T>,
          &api::openapi::required_departures<T>};
}

const std::vector<Written>& answer_records() {
  namespace mgmt = api::mgmt;
  namespace agent = api::agent;
  static const std::vector<Written> records = {
      written<api::Problem>("Problem"),
      written<api::Operation>("Operation"),
      written<core::Diagnostic>("Diagnostic"),
      written<api::TenantLimits>("TenantLimits"),
      written<api::TenantUsage>("TenantUsage"),
      written<api::PlatformAuditEvent>("PlatformAuditEvent"),
      written<api::views::Revision>("Revision"),
      written<mgmt::spec::RevisionFiles>("RevisionFiles"),
      written<mgmt::spec::SpecFile>("SpecFile"),
      written<mgmt::spec::SpecDiff>("SpecDiff"),
      written<mgmt::spec::RenderedDiff>("RenderedDiff"),
      written<api::views::HistoryEntry>("HistoryEntry"),
      written<api::RenderedArtifact>("RenderedArtifact"),
      written<api::ExplainResult>("ExplainResult"),
      written<api::MatchedLayer>("MatchedLayer"),
      written<api::ProvenanceStep>("ProvenanceStep"),
      written<api::ImpactSummary>("ImpactSummary"),
      written<api::ImpactGroup>("ImpactGroup"),
      written<api::ApprovalRequirement>("ApprovalRequirement"),
      written<api::Checked>("Checked"),
      written<mgmt::published::AgentCount>("AgentCount"),
      written<api::Secret>("Secret"),
      written<api::SecretVersion>("SecretVersion"),
      written<api::SecretRefs>("SecretRefs"),
      written<api::SecretDelivery>("SecretDelivery"),
      written<api::ChangeSet>("ChangeSet"),
      written<mgmt::change_sets::ChangeSetFiles>("ChangeSetFiles"),
      written<mgmt::change_sets::Merged>("Merged"),
      written<api::views::RolloutView>("Rollout"),
      written<api::views::RolloutStageView>("RolloutStage"),
      written<api::AuditEvent>("AuditEvent"),
      written<api::AuditSink>("AuditSink"),
      written<core::api::ItemList<api::DiagnosticsBundle>>("Items_DiagnosticsBundle"),
      written<api::DiagnosticsBundle>("DiagnosticsBundle"),
      written<api::Release>("Release"),
      written<api::AgentInstancePage>("AgentPage"),
      written<api::ArtifactRef>("ArtifactRef"),
      written<api::AgentStatistics>("AgentStatistics"),
      written<api::AgentDrainState>("AgentDrain"),
      written<api::TaldrinAgentBrowser>("TaldrinAgentBrowser"),
      written<api::TaldrinAgentDesktop>("TaldrinAgentDesktop"),
      written<api::UsageInfo>("TaldrinAgentUsage"),
      written<api::ExploreInfo>("TaldrinAgentExplore"),
      written<api::DesktopScreen>("TaldrinAgentScreen"),
      written<api::Slots>("TaldrinAgentSlots"),
      written<api::views::PinView>("Pin"),
      written<mgmt::connections::LimitsView>("Limits"),
      written<api::Effect>("Effect"),
      written<api::TargetsEffect>("TargetsEffect"),
      written<api::connections::GitExport>("GitExport"),
      written<mgmt::connections::InventoryRecord>("InventoryRecord"),
      written<api::CloudResource>("CloudResource"),
      written<api::AgentSummary>("AgentSummary"),
      written<api::AgentGroup>("AgentGroup"),
      written<api::AgentHistory>("AgentHistory"),
      written<api::AgentHistoryPoint>("AgentHistoryPoint"),
      written<api::FacetValue>("FacetValue"),
      written<api::EnrollmentTokenView>("EnrollmentToken"),
      written<api::AgentPipeline>("AgentPipeline"),
      written<core::PipelineTopology>("PipelineTopology"),
      written<api::AgentPipelineRanking>("AgentPipelineRanking"),
      written<api::Tap>("Tap"),
      written<api::TapEvent>("TapEvent"),
      written<api::HostPage>("HostPage"),
      written<api::LabelKey>("LabelKey"),
      written<api::LabelValue>("LabelValue"),
      written<api::PlacementGroup>("PlacementGroup"),
      written<api::ModelApi>("ModelApi"),
      written<api::ChatSummary>("ChatSummary"),
      written<api::OpenedChat>("OpenedChat"),
      written<api::ChatLog>("ChatLog"),
      written<api::ChatRow>("ChatRow"),
      written<api::Committed>("Committed"),
      written<api::Step>("TestStep"),
      written<api::Evidence>("Evidence"),
      written<api::SoftFailure>("SoftFailure"),
      written<api::ChromeImportResult>("ChromeImportResult"),
      written<api::TypedValue>("TypedValue"),
      written<store::SuiteRunCounts>("SuiteRunCounts"),
      written<api::RevisionSource>("SuiteRunRevisionSource"),
      written<api::SuiteRunCaseWaiting>("SuiteRunCaseWaiting"),
      written<api::SuiteRunTry>("SuiteRunTry"),
      written<agent::connector::ReportWorkload>("ReportWorkload"),
      written<agent::connector::ReportPod>("ReportPod"),
      written<agent::connector::WorkloadStatus>("WorkloadStatus"),
      written<agent::connector::ReportWorkloadStatus>("ReportWorkloadStatus"),
      written<agent::connector::ConnectorReportResponse>("ConnectorReportResponse"),
      written<agent::connector::ConnectorInstance>("ConnectorInstance"),
      written<agent::connector::ConnectorSessionAccepted>("ConnectorSessionAccepted"),
      written<api::VrlResponse>("VrlResponse"),
      written<api::VrlDiagnostic>("VrlDiagnostic"),
      written<api::VrlLabel>("VrlLabel"),
      written<api::OAuthClient>("OAuthClient"),
      written<api::Viewport>("Viewport"),
      written<api::Observation>("Observation"),
      written<api::LiveView>("LiveView"),
      written<api::LiveState>("LiveState"),
      written<api::LiveStep>("LiveStep"),
      written<api::LiveAction>("LiveAction"),
      written<mgmt::published::TargetSetVersionSummary>("TargetSetVersion"),
      written<api::ManualRunResult>("ManualRunResult"),
      written<telegraf::wire::StatisticsWire>("Statistics"),
      written<telegraf::TelegrafStatistic>("TelegrafStatistic"),
      written<agent::logstash::LogstashTap>("LogstashTap"),
      written<api::TaldrinAgentConfig>("TaldrinAgentConfig"),
      written<api::TaldrinAgentCheckinResponse>("TaldrinAgentCheckinResponse"),
      written<api::CaseCapacity>("TaldrinAgentCaseCapacity"),
      written<api::HeldCase>("TaldrinAgentHeldCase"),
      written<api::TaldrinAgentCasePoll>("TaldrinAgentCasePoll"),
      written<api::TaldrinAgentCase>("TaldrinAgentCase"),
      written<api::TaldrinAgentBounds>("TaldrinAgentBounds"),
      written<api::TaldrinAgentLiveFrame>("TaldrinAgentLiveFrame"),
      written<agent::fleet::FleetError>("FleetError"),
      written<agent::fleet::FleetAckItem>("FleetAckItem"),
      written<api::UploadFile>("UploadFile"),
      written<api::NewUploadResponse>("NewUploadResponse"),
      // The records whose component schema carries their own name.
      written<td::api::ActorRef>("ActorRef"),
      written<td::api::AgentAction>("AgentAction"),
      written<td::api::AgentComponent>("AgentComponent"),
      written<td::api::AgentConnector>("AgentConnector"),
      written<td::api::AgentFacets>("AgentFacets"),
      written<td::api::AgentInstance>("AgentInstance"),
      written<td::api::AgentLogEntry>("AgentLogEntry"),
      written<td::api::AgentStatusEvent>("AgentStatusEvent"),
      written<td::api::AgentUpgrade>("AgentUpgrade"),
      written<td::api::ApiToken>("ApiToken"),
      written<td::api::ApiTokenCreated>("ApiTokenCreated"),
      written<td::api::AuthProviders>("AuthProviders"),
      written<td::api::BulkResult>("BulkResult"),
      written<td::api::mgmt::change_sets::ChangeSetFile>("ChangeSetFile"),
      written<td::api::ChangeSetSecret>("ChangeSetSecret"),
      written<td::api::ChatPage>("ChatPage"),
      written<td::api::ChromeImportFile>("ChromeImportFile"),
      written<td::api::CloudConnection>("CloudConnection"),
      written<td::api::CloudExport>("CloudExport"),
      written<td::api::CloudManagement>("CloudManagement"),
      written<td::api::ComponentHistory>("ComponentHistory"),
      written<td::api::views::ConnectionRun>("ConnectionRun"),
      written<td::api::agent::connector::ConnectorEnrollResponse>("ConnectorEnrollResponse"),
      written<td::api::agent::connector::ConnectorSession>("ConnectorSession"),
      written<td::api::agent::connector::ConnectorSessions>("ConnectorSessions"),
      written<td::api::agent::connector::ConnectorWorkload>("ConnectorWorkload"),
      written<td::api::agent::connector::ConnectorWorkloads>("ConnectorWorkloads"),
      written<td::api::CurrentBinding>("CurrentBinding"),
      written<td::api::mgmt::spec::DiffFile>("DiffFile"),
      written<td::api::EnrollmentTokenCreated>("EnrollmentTokenCreated"),
      written<td::api::Event>("Event"),
      written<td::api::ExplainEntry>("ExplainEntry"),
      written<td::api::ExplorePoll>("ExplorePoll"),
      written<td::api::mgmt::change_sets::FilesWritten>("FilesWritten"),
      written<td::api::agent::fleet::FleetAckResponse>("FleetAckResponse"),
      written<td::api::agent::fleet::FleetAction>("FleetAction"),
      written<td::api::agent::fleet::FleetCheckinResponse>("FleetCheckinResponse"),
      written<td::api::agent::fleet::FleetEnrollResponse>("FleetEnrollResponse"),
      written<td::api::agent::fleet::FleetEnrolled>("FleetEnrolled"),
      written<td::api::agent::fleet::FleetStatus>("FleetStatus"),
      written<td::api::views::Guardrail>("Guardrail"),
      written<td::api::Host>("Host"),
      written<td::api::HostChange>("HostChange"),
      written<td::api::HostDetail>("HostDetail"),
      written<td::api::ImpactAgent>("ImpactAgent"),
      written<td::api::ImpactPage>("ImpactPage"),
      written<td::api::ImpactPreview>("ImpactPreview"),
      written<td::api::ImportResult>("ImportResult"),
      written<td::api::ImportedFile>("ImportedFile"),
      written<td::api::InstanceSources>("InstanceSources"),
      written<td::api::LabelChange>("LabelChange"),
      written<td::api::LabelSourceRow>("LabelSourceRow"),
      written<td::api::LiveTarget>("LiveTarget"),
      written<td::api::agent::logstash::LogstashEnrollResponse>("LogstashEnrollResponse"),
      written<td::api::agent::logstash::LogstashTapState>("LogstashTapState"),
      written<td::api::views::McpGrant>("McpGrant"),
      written<td::api::mgmt::me::Me>("Me"),
      written<td::api::MemberChange>("MemberChange"),
      written<td::api::MetricPoint>("MetricPoint"),
      written<td::api::NetworkZone>("NetworkZone"),
      written<td::api::OwnersChanged>("OwnersChanged"),
      written<td::api::mgmt::published::PipelineAttachment>("PipelineAttachment"),
      written<td::core::PipelineComponent>("PipelineComponent"),
      written<td::core::PipelineEdge>("PipelineEdge"),
      written<td::core::PipelineFilter>("PipelineFilter"),
      written<td::api::mgmt::published::PipelineObject>("PipelineObject"),
      written<td::api::PlacementStatus>("PlacementStatus"),
      written<td::api::RankedAgent>("RankedAgent"),
      written<td::api::Receipt>("Receipt"),
      written<td::api::RecordProblem>("RecordProblem"),
      written<td::api::Review>("Review"),
      written<td::api::RoleBinding>("RoleBinding"),
      written<td::api::RuleGroupResult>("RuleGroupResult"),
      written<td::api::mgmt::connections::RunPreview>("RunPreview"),
      written<td::api::RunnerRef>("RunnerRef"),
      written<td::api::SampleResult>("SampleResult"),
      written<td::api::SecretResult>("SecretResult"),
      written<td::api::SecretSourceView>("SecretSourceView"),
      written<td::api::mgmt::spec::SpecReference>("SpecReference"),
      written<td::api::mgmt::spec::SpecReferences>("SpecReferences"),
      written<td::api::StagedValueView>("StagedValueView"),
      written<td::api::SuiteRunWaitRunner>("SuiteRunWaitRunner"),
      written<td::api::TaldrinAgentDrained>("TaldrinAgentDrained"),
      written<td::api::TaldrinAgentEnrollResponse>("TaldrinAgentEnrollResponse"),
      written<td::api::TaldrinAgentExploreRequest>("TaldrinAgentExploreRequest"),
      written<td::api::TaldrinAgentLiveWatch>("TaldrinAgentLiveWatch"),
      written<td::api::TaldrinAgentMonitor>("TaldrinAgentMonitor"),
      written<td::api::TaldrinAgentTest>("TaldrinAgentTest"),
      written<td::api::TapStarted>("TapStarted"),
      written<td::api::TargetChange>("TargetChange"),
      written<td::api::Team>("Team"),
      written<td::api::agent::telegraf::TelegrafEnrollResponse>("TelegrafEnrollResponse"),
      written<td::api::TelegrafParseResult>("TelegrafParseResult"),
      written<td::api::Tenant>("Tenant"),
      written<td::api::TenantChoice>("TenantChoice"),
      written<td::api::TenantChoices>("TenantChoices"),
      written<td::api::TenantRef>("TenantRef"),
      written<td::api::User>("User"),
      written<td::api::ValidationResult>("ValidationResult"),
      written<td::api::agent::vector::VectorEnrollResponse>("VectorEnrollResponse"),
      written<td::api::VrlResult>("VrlResult"),
  };
  return records;
}

// Schemas with numbers that no record writes: the answer is built from
// the stored row (whose columns are signed) or is a fixed value.
const std::map<std::string_view, std::string_view>& numbers_without_record() {
  static const std::map<std::string_view, std::string_view> schemas = {
      {"AbiOne", "the fixed value 1"},
      {"Readiness", "built by the readiness check from the shard numbers it runs"},
      {"RunnerFacts", "the runner's reported facts, passed on as stored"},
      {"TaldrinAgentUsageConfig", "a member of the rendered monitors artifact, as rendered"},
      {"TenantLimitsPatch", "each limit is a number or a size text, read by the limit reader"},
      {"TapParameters", "the session's stored body, as the tap request wrote it"},
      {"TapSummary", "a finished tap's stored result"},
      {"LlmModel", "a provider's model list, passed on"},
      {"TestSummary", "built from the revision's Test objects"},
      {"TestFileInfo", "built from the Test object's files"},
      {"MonitorSummary", "built from the monitor rows"},
      {"RunnerCounts", "counted from the monitor's runner rows"},
      {"TestRun", "built from the test run row"},
      {"TestEvidenceRef", "built from the evidence row"},
      {"TestHistory", "counted from the run rows"},
      {"TestHistoryDay", "counted from the run rows"},
      {"SuiteRunSummary", "built from the suite run row"},
      {"SuiteRunSource", "built from the suite run row"},
      {"SuiteRunCase", "built from the suite run case rows"},
      {"ConnectorView", "built from the connector rows"},
      {"WorkloadView", "built from the workload rows"},
      {"CatalogBundle", "built from the catalog bundle row"},
      {"BundleContents", "the bundle's stored manifest"},
      {"OAuthTokens", "the token endpoint's answer, a fixed lifetime"},
      {"ExploreRunner", "built from the runner rows"},
      {"TryEvidence", "the runner's trial result, passed on"},
      {"TargetSet", "built from the Targets object and its rows"},
      {"TargetSetDetail", "built from the Targets object and its rows"},
      {"TargetDiff", "built from the target set version rows"},
      {"MonitorRunnerState", "built from the monitor's runner rows"},
      {"RunCounts", "counted from the run rows"},
      {"EnvironmentSummary", "built from the revision's Environment objects"},
  };
  return schemas;
}

// The query records of the operations whose query strings carry numbers.
template <class T>
std::vector<std::string> query_numbers(const json::object& schemas, const json::object& op) {
  return api::openapi::parameter_number_departures<T>(schemas, op);
}
using QueryCheck = std::vector<std::string> (*)(const json::object&, const json::object&);

const std::map<std::string_view, QueryCheck>& query_records() {
  static const std::map<std::string_view, QueryCheck> queries = {
      {"getTargetSet", &query_numbers<api::TargetSetQuery>},
      {"getAgentPipeline", &query_numbers<api::PipelineQuery>},
      {"rankAgentPipelines", &query_numbers<api::PipelineRankingQuery>},
      {"getAgentTap", &query_numbers<api::TapReadQuery>},
      {"logstashTapState", &query_numbers<api::agent::logstash::LogstashTapQuery>},
  };
  return queries;
}

// Whether a schema declares an integer itself, not through a reference.
bool declares_integer(const json::value& node) {
  if (const auto* object = node.if_object()) {
    if (object->contains("$ref")) return false;
    if (const auto* type = object->if_contains("type")) {
      if (*type == "integer") return true;
      if (const auto* list = type->if_array())
        for (const auto& t : *list)
          if (t == "integer") return true;
    }
    for (const auto& [key, child] : *object)
      if (declares_integer(child)) return true;
  } else if (const auto* array = node.if_array()) {
    for (const auto& child : *array)
      if (declares_integer(child)) return true;
  }
  return false;
}

// Every unsigned member of a record is documented by its type: u32 as
// int64 from 0 to 4294967295, u64 as an integer from 0 to
// 18446744073709551615 without a format; in the request bodies, the
// answers and the query parameters.
TEST_F(ApiDocument, UnsignedMembersAreDocumentedByTheirType) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  for (const auto& [name, reader, numbers] : body_readers(assembled_routes())) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(numbers(schemas, name), std::vector<std::string>{});
  }
  // Signed members whose hand-written schemas do not yet give their
  // type's format, to be made from their records; none may be added.
  static const std::set<std::string> not_yet_formatted = {
      "Pin.agents: i64 documented as integer, no format, minimum 0, no maximum, not as integer, format int64, no minimum, no maximum",
      "Problem.status: u16 documented as integer, no format, no minimum, no maximum, not as integer, format int32, minimum 0, maximum 65535",
      "RenderedDiff.agents_with_same_diff: i64 documented as integer, no format, minimum 0, no maximum, not as integer, format int64, no minimum, no maximum",
      "Revision.change_set: i64 documented as integer, no format, no minimum, no maximum, not as integer, format int64, no minimum, no maximum",
      "Revision.files_changed: i64 documented as integer, no format, no minimum, no maximum, not as integer, format int64, no minimum, no maximum",
      "Revision.revision: i64 documented as integer, no format, no minimum, no maximum, not as integer, format int64, no minimum, no maximum",
      "RevisionFiles.items[].matching_hosts: i64 documented as integer, no format, no minimum, no maximum, not as integer, format int64, no minimum, no maximum",
      "RevisionFiles.items[].precedence: i64 documented as integer, no format, no minimum, no maximum, not as integer, format int64, no minimum, no maximum",
      "RevisionFiles.revision: i64 documented as integer, no format, no minimum, no maximum, not as integer, format int64, no minimum, no maximum",
      "SpecDiff.rendered[].agents_with_same_diff: i64 documented as integer, no format, minimum 0, no maximum, not as integer, format int64, no minimum, no maximum",
      "SpecFile.matching_hosts: i64 documented as integer, no format, no minimum, no maximum, not as integer, format int64, no minimum, no maximum",
      "SpecFile.precedence: i64 documented as integer, no format, no minimum, no maximum, not as integer, format int64, no minimum, no maximum",
      "SuiteRunTry.duration_ms: i32 documented as integer, no format, no minimum, no maximum, not as integer, format int32, no minimum, no maximum",
      "SuiteRunTry.try: i32 documented as integer, no format, no minimum, no maximum, not as integer, format int32, no minimum, no maximum",
      "TaldrinAgentCase.attempt: i32 documented as integer, format int64, minimum 0, maximum 4294967295, not as integer, format int32, no minimum, no maximum",
      "TaldrinAgentCasePoll.cases[].attempt: i32 documented as integer, format int64, minimum 0, maximum 4294967295, not as integer, format int32, no minimum, no maximum",
      "TaldrinAgentConfig.abi: i64 documented as integer, no format, no minimum, no maximum, not as integer, format int64, no minimum, no maximum",
  };
  std::set<std::string> open;
  for (const auto& [name, numbers, nulls, required] : answer_records()) {
    SCOPED_TRACE(std::string(name));
    for (const auto& departure : numbers(schemas, name)) {
      if (not_yet_formatted.contains(departure)) {
        open.insert(departure);
        continue;
      }
      ADD_FAILURE() << departure;
    }
  }
  for (const auto& departure : not_yet_formatted)
    EXPECT_TRUE(open.contains(departure)) << departure << " is mended: remove it from the list";
  std::set<std::string_view> checked;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      const std::string id(item.at("operationId").as_string());
      const auto query = query_records().find(id);
      if (query == query_records().end()) continue;
      SCOPED_TRACE(id);
      checked.insert(query->first);
      EXPECT_EQ(query->second(schemas, item.as_object()), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(checked.size(), query_records().size());
}

// An answer's member is documented as taking null exactly when its writer
// writes null: an optional member the writer leaves out when unset is
// optional in the document, not nullable.
// The schemas the request bodies use, and those inside them.
std::set<std::string> read_schemas(const json::value& document) {
  const auto& schemas = document.at("components").at("schemas").as_object();
  std::set<std::string> read;
  std::vector<const json::value*> open;
  for (const auto& [path, methods] : document.at("paths").as_object())
    for (const auto& [method, item] : methods.as_object())
      if (const auto* body = item.as_object().if_contains("requestBody")) open.push_back(body);
  while (!open.empty()) {
    const json::value* node = open.back();
    open.pop_back();
    if (const auto* object = node->if_object()) {
      if (const auto* ref = object->if_contains("$ref")) {
        std::string name(ref->as_string());
        name.erase(0, name.rfind('/') + 1);
        if (read.insert(name).second && schemas.contains(name)) open.push_back(&schemas.at(name));
      }
      for (const auto& [key, child] : *object) open.push_back(&child);
    } else if (const auto* array = node->if_array()) {
      for (const auto& child : *array) open.push_back(&child);
    }
  }
  // Read too, though by no request body of its own: a diagnostic, which
  // the reports of agents and runners and the stored results hold; and a
  // connector's workload status, shown as the connector reported it.
  read.insert({"Diagnostic", "WorkloadStatus"});
  return read;
}

TEST_F(ApiDocument, AnswersTakeNullWhereTheirWritersWriteIt) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  const std::set<std::string> read = read_schemas(document);
  for (const auto& [name, numbers, nulls, required] : answer_records()) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(nulls(schemas, read, name), std::vector<std::string>{});
  }
}

// An answer's member is required exactly when its writer always writes
// it, null or not: a generated client types it as possibly absent only
// where it may be.
// Members always written that hand-written schemas still leave out of
// `required`, to be made from their records; none may be added.
const std::set<std::string>& not_yet_required() {
  static const std::set<std::string> members = {
      "AgentAction.ack_error: always written, documented as optional",
      "AgentAction.acked_at: always written, documented as optional",
      "AgentAction.delivered_at: always written, documented as optional",
      "AgentComponent.message: always written, documented as optional",
      "AgentComponent.unit_type: always written, documented as optional",
      "AgentConnector.pod: always written, documented as optional",
      "AgentConnector.workload: always written, documented as optional",
      "AgentDrain.reason: always written, documented as optional",
      "AgentInstance.approved_at: always written, documented as optional",
      "AgentInstance.baseline_health: always written, documented as optional",
      "AgentInstance.connector.pod: always written, documented as optional",
      "AgentInstance.connector.workload: always written, documented as optional",
      "AgentInstance.desired.at: always written, documented as optional",
      "AgentInstance.desired.hash: always written, documented as optional",
      "AgentInstance.desired.revision: always written, documented as optional",
      "AgentInstance.drain.reason: always written, documented as optional",
      "AgentInstance.forget_at: always written, documented as optional",
      "AgentInstance.health_message: always written, documented as optional",
      "AgentInstance.identity_not_after: always written, documented as optional",
      "AgentInstance.identity_subject: always written, documented as optional",
      "AgentInstance.last_seen_at: always written, documented as optional",
      "AgentInstance.last_source_ip: always written, documented as optional",
      "AgentInstance.pin_id: always written, documented as optional",
      "AgentInstance.quarantine_reason: always written, documented as optional",
      "AgentInstance.rollout_id: always written, documented as optional",
      "AgentInstance.sync_reason: always written, documented as optional",
      "AgentInstance.upgrade.error: always written, documented as optional",
      "AgentInstance.version: always written, documented as optional",
      "AgentLogEntry.instance_key: always written, documented as optional",
      "AgentPage.items[].approved_at: always written, documented as optional",
      "AgentPage.items[].baseline_health: always written, documented as optional",
      "AgentPage.items[].connector.pod: always written, documented as optional",
      "AgentPage.items[].connector.workload: always written, documented as optional",
      "AgentPage.items[].desired.at: always written, documented as optional",
      "AgentPage.items[].desired.hash: always written, documented as optional",
      "AgentPage.items[].desired.revision: always written, documented as optional",
      "AgentPage.items[].drain.reason: always written, documented as optional",
      "AgentPage.items[].forget_at: always written, documented as optional",
      "AgentPage.items[].health_message: always written, documented as optional",
      "AgentPage.items[].identity_not_after: always written, documented as optional",
      "AgentPage.items[].identity_subject: always written, documented as optional",
      "AgentPage.items[].last_seen_at: always written, documented as optional",
      "AgentPage.items[].last_source_ip: always written, documented as optional",
      "AgentPage.items[].pin_id: always written, documented as optional",
      "AgentPage.items[].quarantine_reason: always written, documented as optional",
      "AgentPage.items[].rollout_id: always written, documented as optional",
      "AgentPage.items[].sync_reason: always written, documented as optional",
      "AgentPage.items[].upgrade.error: always written, documented as optional",
      "AgentPage.items[].version: always written, documented as optional",
      "AgentPage.next_cursor: always written, documented as optional",
      "AgentPipeline.artifact_hash: always written, documented as optional",
      "AgentPipeline.history_since: always written, documented as optional",
      "AgentPipeline.latest_sample_at: always written, documented as optional",
      "AgentPipeline.series[].intentional: always written, documented as optional",
      "AgentPipeline.series[].output: always written, documented as optional",
      "AgentPipeline.topology.components[].instance_key: always written, documented as optional",
      "AgentPipeline.topology.edges[].output: always written, documented as optional",
      "AgentPipeline.topology.telemetry_interval_seconds: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.approved_at: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.baseline_health: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.connector.pod: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.connector.workload: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.desired.at: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.desired.hash: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.desired.revision: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.drain.reason: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.forget_at: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.health_message: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.identity_not_after: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.identity_subject: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.last_seen_at: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.last_source_ip: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.pin_id: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.quarantine_reason: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.rollout_id: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.sync_reason: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.upgrade.error: always written, documented as optional",
      "AgentPipelineRanking.items[].agent.version: always written, documented as optional",
      "AgentPipelineRanking.items[].component_id: always written, documented as optional",
      "AgentPipelineRanking.items[].component_type: always written, documented as optional",
      "AgentStatusEvent.from: always written, documented as optional",
      "AgentUpgrade.error: always written, documented as optional",
      "ApiToken.expires_at: always written, documented as optional",
      "ApiToken.last_used_at: always written, documented as optional",
      "ApiToken.roles: always written, documented as optional",
      "ApiTokenCreated.expires_at: always written, documented as optional",
      "ApiTokenCreated.last_used_at: always written, documented as optional",
      "ApiTokenCreated.roles: always written, documented as optional",
      "ApprovalRequirement.pattern: always written, documented as optional",
      "ApprovalRequirement.team: always written, documented as optional",
      "ArtifactRef.at: always written, documented as optional",
      "ArtifactRef.hash: always written, documented as optional",
      "ArtifactRef.revision: always written, documented as optional",
      "AuditEvent.actor_id: always written, documented as optional",
      "AuditEvent.hashed_form: always written, documented as optional",
      "AuditEvent.on_behalf_of: always written, documented as optional",
      "AuditEvent.prev_hash: always written, documented as optional",
      "AuditEvent.request_id: always written, documented as optional",
      "AuditEvent.source_ip: always written, documented as optional",
      "AuditSink.last_attempt_at: always written, documented as optional",
      "AuditSink.last_error: always written, documented as optional",
      "BulkResult.problem: always written, documented as optional",
      "ChangeSet.assistant_chat_id: always written, documented as optional",
      "ChangeSet.external_ref: always written, documented as optional",
      "ChangeSet.impact.agents_render_error: always written, documented as optional",
      "ChangeSet.impact.by_kind: always written, documented as optional",
      "ChangeSet.impact.distinct_artifacts: always written, documented as optional",
      "ChangeSet.impact.groups: always written, documented as optional",
      "ChangeSet.impact: always written, documented as optional",
      "ChangeSet.merged_revision: always written, documented as optional",
      "ChangeSet.requirements[].pattern: always written, documented as optional",
      "ChangeSet.requirements[].team: always written, documented as optional",
      "ChangeSet.reverts_revision: always written, documented as optional",
      "ChangeSet.validation: always written, documented as optional",
      "ChangeSetFile.base_hash: always written, documented as optional",
      "ChangeSetFile.content: always written, documented as optional",
      "ChangeSetFile.hash: always written, documented as optional",
      "ChangeSetFiles.items[].base_hash: always written, documented as optional",
      "ChangeSetFiles.items[].content: always written, documented as optional",
      "ChangeSetFiles.items[].hash: always written, documented as optional",
      "ChangeSetSecret.staged.comment: always written, documented as optional",
      "ChangeSetSecret.staged.created_by: always written, documented as optional",
      "ChangeSetSecret.staged: always written, documented as optional",
      "ChatLog.next_cursor: always written, documented as optional",
      "CloudConnection.management.resources[].owner: always written, documented as optional",
      "CloudConnection.management.resources[].policy_id: always written, documented as optional",
      "CloudConnection.management.resources[].secret_name: always written, documented as optional",
      "CloudConnection.management.resources[].secret_version: always written, documented as optional",
      "CloudConnection.management.resources[].token_id: always written, documented as optional",
      "CloudManagement.resources[].owner: always written, documented as optional",
      "CloudManagement.resources[].policy_id: always written, documented as optional",
      "CloudManagement.resources[].secret_name: always written, documented as optional",
      "CloudManagement.resources[].secret_version: always written, documented as optional",
      "CloudManagement.resources[].token_id: always written, documented as optional",
      "CloudResource.owner: always written, documented as optional",
      "CloudResource.policy_id: always written, documented as optional",
      "CloudResource.secret_name: always written, documented as optional",
      "CloudResource.secret_version: always written, documented as optional",
      "CloudResource.token_id: always written, documented as optional",
      "ComponentHistory.intentional: always written, documented as optional",
      "ComponentHistory.output: always written, documented as optional",
      "ConnectionRun.approver: always written, documented as optional",
      "ConnectionRun.created_by: always written, documented as optional",
      "ConnectionRun.decided_at: always written, documented as optional",
      "ConnectionRun.decided_by: always written, documented as optional",
      "ConnectionRun.effect.changes[].created: always written, documented as optional",
      "ConnectionRun.effect.changes[].labels{}.after: always written, documented as optional",
      "ConnectionRun.effect.changes[].labels{}.before: always written, documented as optional",
      "ConnectionRun.effect.commits_pushed: always written, documented as optional",
      "ConnectionRun.effect.exported_revision: always written, documented as optional",
      "ConnectionRun.effect.head: always written, documented as optional",
      "ConnectionRun.effect.member_changes: always written, documented as optional",
      "ConnectionRun.effect.members_added: always written, documented as optional",
      "ConnectionRun.effect.members_pending: always written, documented as optional",
      "ConnectionRun.effect.members_removed: always written, documented as optional",
      "ConnectionRun.effect.owners_changed: always written, documented as optional",
      "ConnectionRun.effect.rule_group_results: always written, documented as optional",
      "ConnectionRun.effect.rule_groups: always written, documented as optional",
      "ConnectionRun.effect.secret_results: always written, documented as optional",
      "ConnectionRun.effect.secrets_written: always written, documented as optional",
      "ConnectionRun.error: always written, documented as optional",
      "ConnectionRun.target_set: always written, documented as optional",
      "ConnectorWorkload.desired: always written, documented as optional",
      "ConnectorWorkload.hash: always written, documented as optional",
      "ConnectorWorkload.reason: always written, documented as optional",
      "ConnectorWorkloads.workloads[].desired: always written, documented as optional",
      "ConnectorWorkloads.workloads[].hash: always written, documented as optional",
      "ConnectorWorkloads.workloads[].reason: always written, documented as optional",
      "DiagnosticsBundle.completed_at: always written, documented as optional",
      "DiagnosticsBundle.error: always written, documented as optional",
      "DiagnosticsBundle.file_name: always written, documented as optional",
      "DiagnosticsBundle.requested_by: always written, documented as optional",
      "DiagnosticsBundle.size: always written, documented as optional",
      "DiffFile.new_hash: always written, documented as optional",
      "DiffFile.old_hash: always written, documented as optional",
      "Effect.changes[].created: always written, documented as optional",
      "Effect.changes[].labels{}.after: always written, documented as optional",
      "Effect.changes[].labels{}.before: always written, documented as optional",
      "Effect.commits_pushed: always written, documented as optional",
      "Effect.exported_revision: always written, documented as optional",
      "Effect.head: always written, documented as optional",
      "Effect.member_changes: always written, documented as optional",
      "Effect.members_added: always written, documented as optional",
      "Effect.members_pending: always written, documented as optional",
      "Effect.members_removed: always written, documented as optional",
      "Effect.owners_changed: always written, documented as optional",
      "Effect.rule_group_results: always written, documented as optional",
      "Effect.rule_groups: always written, documented as optional",
      "Effect.secret_results: always written, documented as optional",
      "Effect.secrets_written: always written, documented as optional",
      "EnrollmentToken.expires_at: always written, documented as optional",
      "EnrollmentToken.max_uses: always written, documented as optional",
      "EnrollmentToken.owner: always written, documented as optional",
      "EnrollmentTokenCreated.expires_at: always written, documented as optional",
      "EnrollmentTokenCreated.max_uses: always written, documented as optional",
      "EnrollmentTokenCreated.owner: always written, documented as optional",
      "ExplainEntry.value: always written, documented as optional",
      "ExplainEntry.winner.precedence: always written, documented as optional",
      "ExplainEntry.winner.value: always written, documented as optional",
      "ExplainResult.entries[].value: always written, documented as optional",
      "ExplainResult.entries[].winner.precedence: always written, documented as optional",
      "ExplainResult.entries[].winner.value: always written, documented as optional",
      "ExplainResult.revision: always written, documented as optional",
      "FilesWritten.items[].base_hash: always written, documented as optional",
      "FilesWritten.items[].content: always written, documented as optional",
      "FilesWritten.items[].hash: always written, documented as optional",
      "GitExport.commit: always written, documented as optional",
      "GitExport.revision: always written, documented as optional",
      "Guardrail.ok: always written, documented as optional",
      "Guardrail.value: always written, documented as optional",
      "HistoryEntry.change_set: always written, documented as optional",
      "HistoryEntry.created_by: always written, documented as optional",
      "HistoryEntry.hash: always written, documented as optional",
      "HistoryEntry.old_path: always written, documented as optional",
      "Host.last_seen_at: always written, documented as optional",
      "Host.owner: always written, documented as optional",
      "HostChange.created: always written, documented as optional",
      "HostChange.labels{}.after: always written, documented as optional",
      "HostChange.labels{}.before: always written, documented as optional",
      "HostDetail.agents[].approved_at: always written, documented as optional",
      "HostDetail.agents[].baseline_health: always written, documented as optional",
      "HostDetail.agents[].connector.pod: always written, documented as optional",
      "HostDetail.agents[].connector.workload: always written, documented as optional",
      "HostDetail.agents[].desired.at: always written, documented as optional",
      "HostDetail.agents[].desired.hash: always written, documented as optional",
      "HostDetail.agents[].desired.revision: always written, documented as optional",
      "HostDetail.agents[].drain.reason: always written, documented as optional",
      "HostDetail.agents[].forget_at: always written, documented as optional",
      "HostDetail.agents[].health_message: always written, documented as optional",
      "HostDetail.agents[].identity_not_after: always written, documented as optional",
      "HostDetail.agents[].identity_subject: always written, documented as optional",
      "HostDetail.agents[].last_seen_at: always written, documented as optional",
      "HostDetail.agents[].last_source_ip: always written, documented as optional",
      "HostDetail.agents[].pin_id: always written, documented as optional",
      "HostDetail.agents[].quarantine_reason: always written, documented as optional",
      "HostDetail.agents[].rollout_id: always written, documented as optional",
      "HostDetail.agents[].sync_reason: always written, documented as optional",
      "HostDetail.agents[].upgrade.error: always written, documented as optional",
      "HostDetail.agents[].version: always written, documented as optional",
      "HostDetail.last_seen_at: always written, documented as optional",
      "HostDetail.owner: always written, documented as optional",
      "HostDetail.owner_source: always written, documented as optional",
      "HostPage.items[].last_seen_at: always written, documented as optional",
      "HostPage.items[].owner: always written, documented as optional",
      "HostPage.next_cursor: always written, documented as optional",
      "ImpactAgent.after: always written, documented as optional",
      "ImpactAgent.before: always written, documented as optional",
      "ImpactPage.agents_render_error: always written, documented as optional",
      "ImpactPage.by_kind: always written, documented as optional",
      "ImpactPage.distinct_artifacts: always written, documented as optional",
      "ImpactPage.groups: always written, documented as optional",
      "ImpactPage.items[].after: always written, documented as optional",
      "ImpactPage.items[].before: always written, documented as optional",
      "ImpactPage.next_cursor: always written, documented as optional",
      "ImpactPreview.agents_render_error: always written, documented as optional",
      "ImpactPreview.by_kind: always written, documented as optional",
      "ImpactPreview.distinct_artifacts: always written, documented as optional",
      "ImpactPreview.groups: always written, documented as optional",
      "ImpactPreview.requirements[].pattern: always written, documented as optional",
      "ImpactPreview.requirements[].team: always written, documented as optional",
      "ImpactSummary.agents_render_error: always written, documented as optional",
      "ImpactSummary.by_kind: always written, documented as optional",
      "ImpactSummary.distinct_artifacts: always written, documented as optional",
      "ImpactSummary.groups: always written, documented as optional",
      "InventoryRecord.host: always written, documented as optional",
      "InventoryRecord.host_id: always written, documented as optional",
      "InventoryRecord.last_seen_at: always written, documented as optional",
      "InventoryRecord.name: always written, documented as optional",
      "InventoryRecord.owner: always written, documented as optional",
      "Items_DiagnosticsBundle.items[].completed_at: always written, documented as optional",
      "Items_DiagnosticsBundle.items[].error: always written, documented as optional",
      "Items_DiagnosticsBundle.items[].file_name: always written, documented as optional",
      "Items_DiagnosticsBundle.items[].requested_by: always written, documented as optional",
      "Items_DiagnosticsBundle.items[].size: always written, documented as optional",
      "LabelChange.after: always written, documented as optional",
      "LabelChange.before: always written, documented as optional",
      "LiveView.frame_at: always written, documented as optional",
      "LiveView.reason: always written, documented as optional",
      "LiveView.test: always written, documented as optional",
      "LogstashTapState.tap: always written, documented as optional",
      "ManualRunResult.duration_ms: always written, documented as optional",
      "ManualRunResult.message: always written, documented as optional",
      "ManualRunResult.run_id: always written, documented as optional",
      "McpGrant.last_used_at: always written, documented as optional",
      "Me.bindings[].expires_at: always written, documented as optional",
      "Me.bindings[].review_due: always written, documented as optional",
      "Me.bindings[].reviewed_at: always written, documented as optional",
      "Me.bindings[].reviewed_by: always written, documented as optional",
      "Me.email: always written, documented as optional",
      "Me.last_login_at: always written, documented as optional",
      "Merged.rollouts[].created_by: always written, documented as optional",
      "Merged.rollouts[].current_stage: always written, documented as optional",
      "Merged.rollouts[].finished_at: always written, documented as optional",
      "Merged.rollouts[].halt_reason: always written, documented as optional",
      "Merged.rollouts[].policy: always written, documented as optional",
      "Merged.rollouts[].stages[].agents_applied: always written, documented as optional",
      "Merged.rollouts[].stages[].agents_total: always written, documented as optional",
      "Merged.rollouts[].stages[].approved_at: always written, documented as optional",
      "Merged.rollouts[].stages[].approved_by: always written, documented as optional",
      "Merged.rollouts[].stages[].finished_at: always written, documented as optional",
      "Merged.rollouts[].stages[].guardrails[].ok: always written, documented as optional",
      "Merged.rollouts[].stages[].guardrails[].value: always written, documented as optional",
      "Merged.rollouts[].stages[].start_reason: always written, documented as optional",
      "Merged.rollouts[].stages[].started_at: always written, documented as optional",
      "Merged.rollouts[].stages[].started_by: always written, documented as optional",
      "Merged.rollouts[].stages[].waiting: always written, documented as optional",
      "Observation.app: always written, documented as optional",
      "Observation.line: always written, documented as optional",
      "Observation.message: always written, documented as optional",
      "Observation.output: always written, documented as optional",
      "Observation.screenshot: always written, documented as optional",
      "OpenedChat.last_digest: always written, documented as optional",
      "Pin.created_by: always written, documented as optional",
      "Pin.expires_at: always written, documented as optional",
      "PipelineComponent.instance_key: always written, documented as optional",
      "PipelineEdge.output: always written, documented as optional",
      "PipelineTopology.components[].instance_key: always written, documented as optional",
      "PipelineTopology.edges[].output: always written, documented as optional",
      "PipelineTopology.telemetry_interval_seconds: always written, documented as optional",
      "PlacementGroup.spread_value: always written, documented as optional",
      "PlacementStatus.groups[].spread_value: always written, documented as optional",
      "PlatformAuditEvent.actor_id: always written, documented as optional",
      "PlatformAuditEvent.request_id: always written, documented as optional",
      "PlatformAuditEvent.source_ip: always written, documented as optional",
      "PlatformAuditEvent.tenant_id: always written, documented as optional",
      "ProvenanceStep.precedence: always written, documented as optional",
      "ProvenanceStep.value: always written, documented as optional",
      "RankedAgent.agent.approved_at: always written, documented as optional",
      "RankedAgent.agent.baseline_health: always written, documented as optional",
      "RankedAgent.agent.connector.pod: always written, documented as optional",
      "RankedAgent.agent.connector.workload: always written, documented as optional",
      "RankedAgent.agent.desired.at: always written, documented as optional",
      "RankedAgent.agent.desired.hash: always written, documented as optional",
      "RankedAgent.agent.desired.revision: always written, documented as optional",
      "RankedAgent.agent.drain.reason: always written, documented as optional",
      "RankedAgent.agent.forget_at: always written, documented as optional",
      "RankedAgent.agent.health_message: always written, documented as optional",
      "RankedAgent.agent.identity_not_after: always written, documented as optional",
      "RankedAgent.agent.identity_subject: always written, documented as optional",
      "RankedAgent.agent.last_seen_at: always written, documented as optional",
      "RankedAgent.agent.last_source_ip: always written, documented as optional",
      "RankedAgent.agent.pin_id: always written, documented as optional",
      "RankedAgent.agent.quarantine_reason: always written, documented as optional",
      "RankedAgent.agent.rollout_id: always written, documented as optional",
      "RankedAgent.agent.sync_reason: always written, documented as optional",
      "RankedAgent.agent.upgrade.error: always written, documented as optional",
      "RankedAgent.agent.version: always written, documented as optional",
      "RankedAgent.component_id: always written, documented as optional",
      "RankedAgent.component_type: always written, documented as optional",
      "Receipt.reason: always written, documented as optional",
      "Release.rollout_id: always written, documented as optional",
      "RenderedArtifact.artifact_hash: always written, documented as optional",
      "RenderedArtifact.revision: always written, documented as optional",
      "Review.comment: always written, documented as optional",
      "Revision.change_set: always written, documented as optional",
      "Revision.created_by: always written, documented as optional",
      "RevisionFiles.items[].agent_kind: always written, documented as optional",
      "RevisionFiles.items[].agent_versions: always written, documented as optional",
      "RevisionFiles.items[].precedence: always written, documented as optional",
      "RevisionFiles.items[].references.uses[].path: always written, documented as optional",
      "RevisionFiles.items[].selector: always written, documented as optional",
      "RoleBinding.expires_at: always written, documented as optional",
      "RoleBinding.review_due: always written, documented as optional",
      "RoleBinding.reviewed_at: always written, documented as optional",
      "RoleBinding.reviewed_by: always written, documented as optional",
      "Rollout.created_by: always written, documented as optional",
      "Rollout.current_stage: always written, documented as optional",
      "Rollout.finished_at: always written, documented as optional",
      "Rollout.halt_reason: always written, documented as optional",
      "Rollout.policy: always written, documented as optional",
      "Rollout.stages[].agents_applied: always written, documented as optional",
      "Rollout.stages[].agents_total: always written, documented as optional",
      "Rollout.stages[].approved_at: always written, documented as optional",
      "Rollout.stages[].approved_by: always written, documented as optional",
      "Rollout.stages[].finished_at: always written, documented as optional",
      "Rollout.stages[].guardrails[].ok: always written, documented as optional",
      "Rollout.stages[].guardrails[].value: always written, documented as optional",
      "Rollout.stages[].start_reason: always written, documented as optional",
      "Rollout.stages[].started_at: always written, documented as optional",
      "Rollout.stages[].started_by: always written, documented as optional",
      "Rollout.stages[].waiting: always written, documented as optional",
      "RolloutStage.agents_applied: always written, documented as optional",
      "RolloutStage.agents_total: always written, documented as optional",
      "RolloutStage.approved_at: always written, documented as optional",
      "RolloutStage.approved_by: always written, documented as optional",
      "RolloutStage.finished_at: always written, documented as optional",
      "RolloutStage.guardrails[].ok: always written, documented as optional",
      "RolloutStage.guardrails[].value: always written, documented as optional",
      "RolloutStage.start_reason: always written, documented as optional",
      "RolloutStage.started_at: always written, documented as optional",
      "RolloutStage.started_by: always written, documented as optional",
      "RolloutStage.waiting: always written, documented as optional",
      "RunPreview.effect.changes[].created: always written, documented as optional",
      "RunPreview.effect.changes[].labels{}.after: always written, documented as optional",
      "RunPreview.effect.changes[].labels{}.before: always written, documented as optional",
      "RunPreview.effect.commits_pushed: always written, documented as optional",
      "RunPreview.effect.exported_revision: always written, documented as optional",
      "RunPreview.effect.head: always written, documented as optional",
      "RunPreview.effect.member_changes: always written, documented as optional",
      "RunPreview.effect.members_added: always written, documented as optional",
      "RunPreview.effect.members_pending: always written, documented as optional",
      "RunPreview.effect.members_removed: always written, documented as optional",
      "RunPreview.effect.owners_changed: always written, documented as optional",
      "RunPreview.effect.rule_group_results: always written, documented as optional",
      "RunPreview.effect.rule_groups: always written, documented as optional",
      "RunPreview.effect.secret_results: always written, documented as optional",
      "RunPreview.effect.secrets_written: always written, documented as optional",
      "SampleResult.error: always written, documented as optional",
      "SampleResult.line_protocol: always written, documented as optional",
      "SampleResult.metrics: always written, documented as optional",
      "SampleResult.metrics[].fields: always written, documented as optional",
      "SampleResult.metrics[].tags: always written, documented as optional",
      "SampleResult.warnings: always written, documented as optional",
      "Secret.current_version: always written, documented as optional",
      "Secret.description: always written, documented as optional",
      "Secret.source.key: always written, documented as optional",
      "Secret.source: always written, documented as optional",
      "Secret.versions[].comment: always written, documented as optional",
      "Secret.versions[].created_by: always written, documented as optional",
      "Secret.versions[].source_version: always written, documented as optional",
      "SecretDelivery.agent_kind: always written, documented as optional",
      "SecretDelivery.host: always written, documented as optional",
      "SecretDelivery.identity_subject: always written, documented as optional",
      "SecretDelivery.user: always written, documented as optional",
      "SecretSourceView.key: always written, documented as optional",
      "SecretVersion.comment: always written, documented as optional",
      "SecretVersion.created_by: always written, documented as optional",
      "SecretVersion.source_version: always written, documented as optional",
      "SpecDiff.files[].new_hash: always written, documented as optional",
      "SpecDiff.files[].old_hash: always written, documented as optional",
      "SpecDiff.to: always written, documented as optional",
      "SpecFile.agent_kind: always written, documented as optional",
      "SpecFile.agent_versions: always written, documented as optional",
      "SpecFile.precedence: always written, documented as optional",
      "SpecFile.references.uses[].path: always written, documented as optional",
      "SpecFile.selector: always written, documented as optional",
      "SpecReference.path: always written, documented as optional",
      "SpecReferences.uses[].path: always written, documented as optional",
      "StagedValueView.comment: always written, documented as optional",
      "StagedValueView.created_by: always written, documented as optional",
      "SuiteRunCaseWaiting.runners[].detail: always written, documented as optional",
      "SuiteRunCaseWaiting.runners[].since: always written, documented as optional",
      "SuiteRunTry.duration_ms: always written, documented as optional",
      "SuiteRunTry.message: always written, documented as optional",
      "SuiteRunTry.result: always written, documented as optional",
      "SuiteRunTry.runner: always written, documented as optional",
      "SuiteRunTry.test_run: always written, documented as optional",
      "SuiteRunWaitRunner.detail: always written, documented as optional",
      "SuiteRunWaitRunner.since: always written, documented as optional",
      "TaldrinAgentBounds.cleanup_actions: always written, documented as optional",
      "TaldrinAgentBounds.cleanup_timeout_ms: always written, documented as optional",
      "TaldrinAgentBounds.max_download_bytes: always written, documented as optional",
      "TaldrinAgentBounds.max_download_total: always written, documented as optional",
      "TaldrinAgentBounds.max_downloads: always written, documented as optional",
      "TaldrinAgentBounds.max_pages: always written, documented as optional",
      "TaldrinAgentCase.bounds.cleanup_actions: always written, documented as optional",
      "TaldrinAgentCase.bounds.cleanup_timeout_ms: always written, documented as optional",
      "TaldrinAgentCase.bounds.max_download_bytes: always written, documented as optional",
      "TaldrinAgentCase.bounds.max_download_total: always written, documented as optional",
      "TaldrinAgentCase.bounds.max_downloads: always written, documented as optional",
      "TaldrinAgentCase.bounds.max_pages: always written, documented as optional",
      "TaldrinAgentCasePoll.cases[].bounds.cleanup_actions: always written, documented as optional",
      "TaldrinAgentCasePoll.cases[].bounds.cleanup_timeout_ms: always written, documented as optional",
      "TaldrinAgentCasePoll.cases[].bounds.max_download_bytes: always written, documented as optional",
      "TaldrinAgentCasePoll.cases[].bounds.max_download_total: always written, documented as optional",
      "TaldrinAgentCasePoll.cases[].bounds.max_downloads: always written, documented as optional",
      "TaldrinAgentCasePoll.cases[].bounds.max_pages: always written, documented as optional",
      "Tap.ends_at: always written, documented as optional",
      "Tap.error: always written, documented as optional",
      "Tap.result: always written, documented as optional",
      "Tap.started_at: always written, documented as optional",
      "TargetSetVersion.run_id: always written, documented as optional",
      "Team.external_id: always written, documented as optional",
      "Team.members[].email: always written, documented as optional",
      "Team.members[].last_login_at: always written, documented as optional",
      "TelegrafParseResult.results[].error: always written, documented as optional",
      "TelegrafParseResult.results[].line_protocol: always written, documented as optional",
      "TelegrafParseResult.results[].metrics: always written, documented as optional",
      "TelegrafParseResult.results[].metrics[].fields: always written, documented as optional",
      "TelegrafParseResult.results[].metrics[].tags: always written, documented as optional",
      "TelegrafParseResult.results[].warnings: always written, documented as optional",
      "User.email: always written, documented as optional",
      "User.last_login_at: always written, documented as optional",
      "VrlDiagnostic.labels: always written, documented as optional",
      "VrlDiagnostic.notes: always written, documented as optional",
      "VrlResponse.diagnostics: always written, documented as optional",
      "VrlResponse.diagnostics[].labels: always written, documented as optional",
      "VrlResponse.diagnostics[].notes: always written, documented as optional",
      "VrlResponse.diagnostics_text: always written, documented as optional",
      "VrlResponse.results: always written, documented as optional",
      "VrlResponse.results[].error: always written, documented as optional",
      "VrlResponse.results[].output: always written, documented as optional",
      "VrlResult.error: always written, documented as optional",
      "VrlResult.output: always written, documented as optional",
  };
  return members;
}

TEST_F(ApiDocument, AnswersRequireWhatTheirWritersAlwaysWrite) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  const std::set<std::string> read = read_schemas(document);
  std::set<std::string> open;
  for (const auto& [name, numbers, nulls, required] : answer_records()) {
    SCOPED_TRACE(std::string(name));
    for (const auto& departure : required(schemas, read, name)) {
      if (not_yet_required().contains(departure)) {
        open.insert(departure);
        continue;
      }
      ADD_FAILURE() << departure;
    }
  }
  // A member made required leaves the list.
  for (const auto& departure : not_yet_required())
    EXPECT_TRUE(open.contains(departure)) << departure << " is mended: remove it from the list";
}

// Every schema that declares a number is compared with the record it
// describes, or says why there is none; so is every operation whose query
// parameters hold an unsigned number, by the paths' query records.
TEST_F(ApiDocument, EveryNumberIsComparedWithItsMember) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  std::set<std::string_view> compared;
  for (const auto& entry : body_readers(assembled_routes())) compared.insert(entry.name);
  for (const auto& entry : settings_readers()) compared.insert(entry.name);
  for (const auto& [name, numbers, nulls, required] : answer_records())
    EXPECT_TRUE(compared.insert(name).second) << name << " is listed twice";
  for (const auto& [name, reason] : numbers_without_record())
    EXPECT_TRUE(compared.insert(name).second) << name << " is listed twice";
  // The objects a discriminator chooses among are their record's.
  std::set<std::string> chosen;
  for (const auto& [name, schema] : schemas)
    if (compared.contains(name))
      if (const auto* by = schema.as_object().if_contains("discriminator"))
        for (const auto& [_, ref] : by->at("mapping").as_object()) {
          const std::string_view text = ref.as_string();
          chosen.emplace(text.substr(text.rfind('/') + 1));
        }
  for (const auto& name : chosen) compared.insert(name);
  for (const auto& [name, schema] : schemas) {
    SCOPED_TRACE(std::string(name));
    if (declares_integer(schema)) {
      EXPECT_TRUE(compared.contains(name)) << "a number no record is compared with";
    }
  }
  for (const auto& [name, numbers, nulls, required] : answer_records())
    EXPECT_TRUE(schemas.contains(name)) << name << ": no such schema";
  for (const auto& [name, reason] : numbers_without_record())
    EXPECT_TRUE(schemas.contains(name) && declares_integer(schemas.at(name)))
        << name << ": no such schema, or one without numbers";
  // A query parameter whose schema sets a minimum or maximum is a count
  // its query record reads unsigned.
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      const std::string id(item.at("operationId").as_string());
      if (!item.as_object().contains("parameters")) continue;
      for (const auto& p : item.at("parameters").as_array()) {
        const auto& schema = p.at("schema").as_object();
        if (p.at("in") == "query" && declares_integer(schema) &&
            (schema.contains("minimum") || schema.contains("maximum"))) {
          EXPECT_TRUE(query_records().contains(id))
              << id << ": the query parameter " << p.at("name").as_string()
              << " is compared with no query record";
        }
      }
    }
  }
}

// The comparison itself: it finds a member documented with another
// range, one not documented, and agrees with integer_schema.
struct Counts {
  std::uint32_t small = 0;
  std::optional<std::uint64_t> large;
  std::vector<std::uint32_t> list;
  std::int32_t signed_count = 0;
  static constexpr auto describe() {
    return core::record<Counts>("Counts", {}, core::field("small", &Counts::small),
                                core::field("large", &Counts::large),
                                core::field("list", &Counts::list),
                                core::field("signed_count", &Counts::signed_count));
  }
};

TEST(NumberDepartures, FindEachUnsignedMemberDocumentedOtherwise) {
  const auto schemas = boost::json::parse(R"({
    "Right": {"type": "object", "properties": {
      "small": {"type": "integer", "format": "int64", "minimum": 0, "maximum": 4294967295},
      "large": {"type": ["integer", "null"], "minimum": 0, "maximum": 18446744073709551615},
      "list": {"type": "array", "items": {"type": "integer", "format": "int64", "minimum": 0,
                                          "maximum": 4294967295}},
      "signed_count": {"type": "integer", "format": "int32"}}},
    "Wrong": {"type": "object", "properties": {
      "small": {"type": "integer", "format": "int32", "minimum": 0},
      "large": {"type": "integer", "format": "int64", "minimum": 0},
      "signed_count": {"type": "integer"}}}})")
                           .as_object();
  EXPECT_EQ(api::openapi::number_departures<Counts>(schemas, "Right"), std::vector<std::string>{});
  EXPECT_EQ(api::openapi::number_departures<Counts>(schemas, "Wrong"),
            (std::vector<std::string>{
                "Wrong.small: u32 documented as integer, format int32, minimum 0, no maximum, not "
                "as integer, format int64, minimum 0, maximum 4294967295",
                "Wrong.large: u64 documented as integer, format int64, minimum 0, no maximum, not "
                "as integer, no format, minimum 0, maximum 18446744073709551615",
                "Wrong.list: a value holding unsigned numbers not described"}));
  // The parameters of an operation, by the query record.
  const auto operation = boost::json::parse(R"({"operationId": "op", "parameters": [
      {"name": "small", "in": "query", "schema": {"type": "integer", "minimum": 0}},
      {"name": "large", "in": "query", "schema": {"type": "integer", "minimum": 0,
                                                 "maximum": 18446744073709551615}}]})")
                             .as_object();
  EXPECT_EQ(api::openapi::parameter_number_departures<Counts>(schemas, operation),
            (std::vector<std::string>{"op.small: u32 documented as integer, no format, minimum 0, "
                                      "no maximum, not as integer, format int64, minimum 0, "
                                      "maximum 4294967295",
                                      "op.list: a value holding unsigned numbers not described"}));
}

// The comparison itself, on small schemas: it finds each kind of difference.
TEST(ReaderDepartures, FindEachKindOfDifference) {
  const auto schemas = boost::json::parse(R"({
    "Browser": {"type": "object", "properties": {
      "locale": {"type": "string"},
      "permissions": {"type": "array", "items": {"type": "string"}},
      "geolocation": {"type": "object"},
      "cookies": {"type": "array", "items": {"$ref": "#/components/schemas/Cookie"}},
      "extra": {"type": "string"}}},
    "Cookie": {"type": "object", "properties": {
      "name": {"type": ["string", "null"]}, "value": {"type": "string"},
      "path": {"type": "integer"}, "secure": {"type": "boolean"},
      "sameSite": {"type": "string"}},
      "required": ["name", "value", "path", "secure", "sameSite", "httpOnly"],
      "additionalProperties": false}})")
                           .as_object();
  EXPECT_EQ(api::openapi::reader_departures<api::SessionBrowser>(schemas, "Browser"),
            (std::vector<std::string>{
                "Browser: the reader refuses other members, the schema admits them",
                "Browser.locale: the reader takes null, the schema does not",
                "Browser.timezone: read but not described",
                "Browser.colorScheme: read but not described",
                "Browser.geolocation: the reader takes null, the schema does not",
                "Browser.geolocation: the reader refuses other members, the schema admits them",
                "Browser.geolocation.latitude: read but not described",
                "Browser.geolocation.longitude: read but not described",
                "Browser.geolocation.accuracy: read but not described",
                "Browser.cookies[].name: the schema admits null, the reader does not",
                "Browser.cookies[].domain: read but not described",
                "Browser.cookies[].path: the reader takes string, the schema does not",
                "Browser.cookies[].httpOnly: read but not described",
                "Browser.httpAuth: read but not described",
                "Browser.extra: described but refused by the reader"}));
  EXPECT_EQ(api::openapi::reader_departures<api::SessionBrowser>(schemas, "Missing"),
            std::vector<std::string>{"Missing: no such component schema"});
}

// A field that reads null as its default takes null, whatever its type.
struct NullAsDefault {
  std::vector<std::string> files;
  std::uint32_t count = 0;
  static constexpr auto describe() {
    return core::record<NullAsDefault>(
        "NullAsDefault", {}, core::field("files", &NullAsDefault::files).defaulted_or_null(),
        core::field("count", &NullAsDefault::count).defaulted());
  }
};

TEST(ReaderDepartures, NullReadAsTheDefaultIsNull) {
  const auto schemas = boost::json::parse(R"({
    "Closed": {"type": "object", "properties": {
      "files": {"type": "array", "items": {"type": "string"}},
      "count": {"type": ["integer", "null"]}}},
    "Open": {"type": "object", "properties": {
      "files": {"type": ["array", "null"], "items": {"type": "string"}},
      "count": {"type": "integer"}}}})")
                           .as_object();
  EXPECT_EQ(
      api::openapi::reader_departures<NullAsDefault>(schemas, "Closed"),
      (std::vector<std::string>{"Closed.files: the reader takes null, the schema does not",
                                "Closed.count: the schema admits null, the reader does not"}));
  EXPECT_EQ(api::openapi::reader_departures<NullAsDefault>(schemas, "Open"),
            std::vector<std::string>{});
}

// An untagged union is compared form by form with the one-of of its
// schema.
struct Wrapped {
  std::optional<api::SourceBody> source;
  static constexpr auto describe() {
    return core::record<Wrapped>("Wrapped", {}, core::field("source", &Wrapped::source));
  }
};

TEST(ReaderDepartures, UntaggedUnionsFormByForm) {
  const auto schemas = boost::json::parse(R"({
    "Wrapped": {"type": "object", "properties": {
      "source": {"oneOf": [{"$ref": "#/components/schemas/Source"}, {"type": "null"}]}}},
    "Source": {"oneOf": [
      {"type": "object", "properties": {"change_set": {"type": "string"}},
       "required": ["change_set"], "additionalProperties": false},
      {"type": "object", "properties": {"files": {"type": "array", "items": {}}},
       "required": ["files"], "additionalProperties": false},
      {"type": "object", "properties": {"revision": {"type": "string"}}}]},
    "Two": {"type": "object", "properties": {
      "source": {"oneOf": [{"type": "object"}, {"type": "object"}]}}}})")
                           .as_object();
  EXPECT_EQ(api::openapi::reader_departures<Wrapped>(schemas, "Wrapped"),
            (std::vector<std::string>{
                "Wrapped.source<1>.files[]: the schema admits any value",
                "Wrapped.source<2>: the reader refuses other members, the schema admits them",
                "Wrapped.source<2>.revision: the reader takes null, the schema does not",
                "Wrapped.source<2>.revision: the reader takes integer, the schema does not"}));
  EXPECT_EQ(api::openapi::reader_departures<Wrapped>(schemas, "Two"),
            (std::vector<std::string>{
                "Two.source: the reader takes null, the schema does not",
                "Two.source: the reader takes one of 3 forms, the schema is no one-of of as "
                "many"}));
}

// A record the agents may send as an array: the array form's elements are
// its members' schemas in order, the first up to its last member without a
// default required; an enumeration's one-key object names its texts.
struct Positional {
  std::string name;
  api::TaldrinAgentHealth health = api::TaldrinAgentHealth::healthy;
  bool flag = false;
  static constexpr auto describe() {
    return core::record<Positional>("Positional", {}, core::field("name", &Positional::name),
                                    core::field("health", &Positional::health),
                                    core::field("flag", &Positional::flag).defaulted());
  }
};

TEST(ReaderDepartures, ArrayAndOneKeyFormsMatchTheRecord) {
  const auto schemas = boost::json::parse(R"({
    "Good": {"oneOf": [
      {"type": "object", "properties": {"name": {"type": "string"},
        "health": {"$ref": "#/components/schemas/Health", "description": "How it is."},
        "flag": {"type": "boolean"}}, "required": ["name", "health"]},
      {"type": "array", "prefixItems": [{"type": "string"},
        {"$ref": "#/components/schemas/Health", "description": "How it is."},
        {"type": "boolean"}],
       "minItems": 2, "maxItems": 3}]},
    "Health": {"oneOf": [{"type": "string", "enum": ["healthy", "degraded", "failed"]},
      {"type": "object",
       "propertyNames": {"type": "string", "enum": ["healthy", "degraded", "failed"]},
       "additionalProperties": {"type": "null"}, "minProperties": 1, "maxProperties": 1}]},
    "Bad": {"oneOf": [
      {"type": "object", "properties": {"name": {"type": "string"},
        "health": {"$ref": "#/components/schemas/BadHealth"},
        "flag": {"type": "boolean"}}, "required": ["name", "health"]},
      {"type": "array", "prefixItems": [{"$ref": "#/components/schemas/BadHealth"},
        {"type": "string"}, {"type": "boolean"}], "minItems": 3, "maxItems": 3}]},
    "BadHealth": {"oneOf": [{"type": "string", "enum": ["healthy"]},
      {"type": "object", "propertyNames": {"type": "string", "enum": ["healthy"]},
       "additionalProperties": {"type": "null"}, "maxProperties": 1}]}})")
                           .as_object();
  EXPECT_EQ(api::openapi::reader_departures<Positional>(schemas, "Good"),
            std::vector<std::string>{});
  EXPECT_EQ(api::openapi::reader_departures<Positional>(schemas, "Bad"),
            (std::vector<std::string>{
                "Bad.health: the one-key object form does not name the enumeration's texts alone",
                "Bad[0]: not the schema of `name`", "Bad[1]: not the schema of `health`",
                "Bad: the reader's array form needs its first 2 elements, the schema another "
                "number"}));
}

// Each operation's texts sit where its description puts them: the
// summary, the description or a success answer's description. A null text
// is a place left empty.
TEST_F(ApiDocument, OperationTextsSitInTheirPlaces) {
  const json::value document = built_document();
  std::map<std::string, const json::object*> operations;
  for (const auto& [path, methods] : document.at("paths").as_object())
    for (const auto& [method, item] : methods.as_object())
      operations[std::string(item.at("operationId").as_string())] = &item.as_object();
  const char* impact =
      "Impact summary and the impacted agents (paged). Approval\n"
      "requirements are on the change set. A merged or closed change set\n"
      "keeps only the summary of its last validation (`items` empty,\n"
      "`details_kept` false; schema.md `change_set_impact`).";
  const char* validate = "Full validation (L0\u2013L3) and impact computation of the current digest.";
  struct Case {
    const char* id;
    const char* place;  // "summary", "description" or a status
    const char* text;   // null: none
  };
  const Case cases[] = {
      {"validateChangeSet", "summary", validate},
      {"validateChangeSet", "description", validate},
      {"getChangeSetImpact", "summary", impact},
      {"getChangeSetImpact", "200", impact},
      {"streamEvents", "summary", "Server-Sent Events with change notifications."},
      {"streamEvents", "description", nullptr},
      {"streamEvents", "200", "SSE stream; each event is a JSON `Event`."},
      {"getTestEvidence", "summary",
       "Evidence content. One of the few binary endpoints; supports `Range`."},
      {"getTestEvidence", "description", nullptr},
      {"getTestEvidence", "200", "Screenshot or accessibility snapshot."},
      {"getTenant", "summary", nullptr},
      {"getTenant", "200", "The request's tenant with its limits and current usage."},
      {"logout", "summary", nullptr},
      {"logout", "204", "Session ended."},
      {"getRevisionArchive", "summary",
       "The spec tree as tar.gz (what `taldctl spec pull` writes)."},
      {"getRevisionArchive", "200", "Archive."},
      {"getAgentConfig", "summary", "Rendered config of the agent (secrets masked)."},
      {"listChats", "summary", nullptr},
      {"listChats", "200", "The caller's chats (metadata only)."},
      {"cancelSuiteRun", "summary",
       "Cancel a suite run: queued cases at once, claimed ones by their runners."},
      {"pushTargets", "summary",
       "Replace a pushed target set's targets: a run of its connection that writes the next "
       "version within the limits and holds it above."},
      {"pushTargets", "description",
       "Replace a pushed target set's targets: a run of its connection that writes the next "
       "version within the limits and holds it above."},
      {"listTestRuns", "summary",
       "Kept runs of the test, by any monitor or on request, newest first (docs/tests.md \u00a77)."},
      {"listTestRuns", "200", "Runs without evidence content."},
      {"connectorEnroll", "summary", nullptr},
      {"alloyGetConfig", "summary", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.place);
    ASSERT_TRUE(operations.contains(c.id));
    const json::object& op = *operations.at(c.id);
    const json::value* text = nullptr;
    const std::string place = c.place;
    if (place == "summary" || place == "description") {
      text = op.if_contains(place);
    } else {
      const auto& answer = op.at("responses").at(place).as_object();
      ASSERT_FALSE(answer.contains("$ref"));
      text = answer.if_contains("description");
    }
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->as_string(), c.text);
    }
  }
}


// The component a member refers to: its reference, the reference of its
// one-of, or that of its items or of its map values.
std::string referred_component(const json::object& member) {
  if (const auto* ref = member.if_contains("$ref")) {
    const std::string_view text = ref->as_string();
    return std::string(text.substr(text.rfind('/') + 1));
  }
  if (const auto* one_of = member.if_contains("oneOf"))
    for (const auto& m : one_of->as_array())
      if (const std::string name = referred_component(m.as_object()); !name.empty()) return name;
  for (const char* key : {"items", "additionalProperties"})
    if (const auto* inner = member.if_contains(key); inner && inner->is_object())
      return referred_component(inner->as_object());
  return {};
}

// Each member's text sits where its record's description puts it: on the
// property (beside the reference, on the one-of of a nullable reference, on
// an array or map), on the component schema the property refers to, or on
// the reference inside the one-of. A schema named without a member is
// the place of its own text. A null text is a place left empty.
TEST_F(ApiDocument, PropertyTextsSitInTheirPlaces) {
  const json::value document = built_document();
  const auto& schemas = document.at("components").at("schemas").as_object();
  struct Case {
    const char* member;  // "Schema.member", or "Schema" for the schema itself
    const char* place;   // "property", "schema" or "reference"
    const char* text;    // null: none
  };
  const Case cases[] = {
      // Beside the reference; the component keeps its own text or none.
      {"AgentInstance.labels", "property",
       "The effective labels of its host; absent in rollout agent lists."},
      {"AgentInstance.labels", "schema", "Label key to value."},
      {"AgentInstance.drain", "property",
       "Taldrin Agent: set while it is drained (docs/tests.md \u00a710.3)."},
      {"RoleBinding.subject_kind", "property", "`user` includes service accounts."},
      {"RoleBinding.subject_kind", "schema", nullptr},
      {"AuditEvent.actor_kind", "property", "`user` includes service accounts."},
      {"AuditEvent.actor_kind", "schema", nullptr},
      {"ManualRunResult.result", "property",
       "`unreachable`: the runner did not answer (see `message`)."},
      {"EnvironmentRunner.browser", "property",
       "Its browser as it last reported it (docs/tests.md \u00a74)."},
      {"ExportRequest.min_assurance", "property", "The writer Secret's `minAssurance`."},
      {"McpRequest.tenant", "property", "The tenant the client gets access to: the session's."},
      {"EnrollmentToken.mode", "property",
       "`class`: Telegraf only; the token is the shared credential of every instance of the "
       "class.\n`pair`: a pairing code of `createExplorePairing`, with which a user's own "
       "computer enrolls as their personal exploration runner."},
      {"RunnerFacts.desktop", "property", "Set when the runner is configured for desktop tests."},
      // A nullable reference: the text is the one-of's.
      {"AgentInstance.runner", "property",
       "Taldrin Agent: its browser and desktop as of the last checkin."},
      {"AgentInstance.runner", "schema",
       "A runner's engines, and its usage collection (docs/tests.md \u00a74)."},
      {"AgentInstance.baseline_health", "property",
       "In rollout agent lists only; health before the change."},
      {"AgentInstance.upgrade", "property",
       "Elastic Agent: the upgrade in progress or failed, as of the last\n"
       "checkin (docs/agents/elastic-agent.md \u00a79)."},
      {"AgentInstance.connector", "property",
       "A Vector pod enrolled through a Kubernetes connector (docs/connector.md \u00a73)."},
      {"AuditSinkUpdate.config", "property", "Checked against the sink's kind."},
      {"AuditSinkUpdate.config", "schema", "The target, never credentials."},
      {"BulkResult.problem", "property",
       "Why the action failed for this object; null when it succeeded."},
      {"EnvironmentSummary.selector", "property",
       "Runs with it go to runners this matches too; null: any."},
      {"EnvironmentSummary.selector", "schema",
       "A label selector in the long form (docs/spec-format.md)."},
      {"SpecFile.selector", "property", "Null for kinds without a selector."},
      {"ChangeSet.validation", "property", "Null until a validation result is stored."},
      // The pod's answer is described on its reference inside the one-of.
      {"LiveComponents.result", "property", nullptr},
      {"LiveComponents.result", "reference", "The pod's answer."},
      {"LiveComponents.result", "schema",
       "A pod's `GetMeta` and `GetComponents` (schema only: proto3 JSON with\n"
       "the proto field names, passed on as the pod's Vector serves it; 64-bit\n"
       "counters are strings)."},
      // Arrays and maps of records: the text is the member's.
      {"AgentInstance.render_diagnostics", "property",
       "Detail only: the diagnostics of the render error, each with its code\n"
       "and, where known, the spec file and the Secret it is about."},
      {"SpecReferences.uses", "property",
       "What the object refers to: templates, routes, target sets, secrets, the placements "
       "whose label its selectors select, a pipeline's layer, an attachment's pipeline, the "
       "tests of a monitor or suite."},
      {"SpecReferences.used_by", "property", "The objects that refer to this one in those ways."},
      {"TestHistory.days", "property", "Days with runs, oldest first."},
      {"SpecDiff.rendered", "property",
       "Rendered-artifact diffs for sample agents (change sets only)."},
      {"SpecDiff.rendered", "schema",
       "One rendered artifact diff, for every agent with the same diff."},
      {"AgentHistory.points", "property",
       "History of currently enrolled, authorized agents; forgotten agents are excluded."},
      {"HostChange.labels", "property", "The connection's keys whose effective value changes."},
      {"HostChange.labels", "schema",
       "The effective value of a label before and after a run (null: absent)."},
      // On the component only: the member carries no text of its own.
      {"TaldrinAgentCasePollBody.capacity", "property", nullptr},
      {"TaldrinAgentCasePollBody.capacity", "schema", "What the runner can take on now."},
      {"LogstashTapState.tap", "property", nullptr},
      {"LogstashTapState", "schema", "The tap the runtime runs (agents/logstash.md \u00a711)."},
      {"PublishedInput.receivers", "property", nullptr},
      {"PublishedInput.receivers", "schema",
       "Agents that a published input or an Attachment reaches."},
      {"ActorRef.kind", "property", nullptr},
      {"ActorRef.kind", "schema", "`human` or `service` (a service account)."},
      {"LiveState.ended", "property", nullptr},
      {"LiveState.ended", "schema", "How a run ended."},
      // On both, each with a text of its own.
      {"Effect.targets", "property", "Target set runs: the set's targets and how they change."},
      {"Effect.targets", "schema", "What a target set run changes."},
      {"RunnerFacts.load", "property",
       "Busy and total run slots as of the last checkin; absent from a\n"
       "runner that reports none."},
      {"RunnerFacts.load", "schema",
       "The run slots of a runner; the one desktop is in `desktop.holder`."},
  };
  // One case at a time, so that a missing place stops only its own case.
  const auto check = [&schemas](const Case& c) {
    SCOPED_TRACE(std::string(c.member) + " " + c.place);
    const std::string key = c.member;
    const auto dot = key.find('.');
    const std::string schema_name = key.substr(0, dot);
    ASSERT_TRUE(schemas.contains(schema_name));
    const json::object* property = nullptr;
    if (dot != std::string::npos) {
      // A record read in its array form too is the one-of of its object
      // and that form: the members are the object's.
      const json::object* record = &object_form(schemas.at(schema_name));
      ASSERT_TRUE(record->contains("properties")) << schema_name;
      const auto* found = record->at("properties").as_object().if_contains(key.substr(dot + 1));
      ASSERT_NE(found, nullptr);
      property = &found->as_object();
    }
    const std::string place = c.place;
    const json::object* holder = nullptr;
    if (place == "property") {
      ASSERT_NE(property, nullptr);
      holder = property;
    } else if (place == "reference") {
      ASSERT_NE(property, nullptr);
      ASSERT_TRUE(property->contains("oneOf"));
      for (const auto& m : property->at("oneOf").as_array())
        if (m.as_object().contains("$ref")) holder = &m.as_object();
      ASSERT_NE(holder, nullptr);
    } else {
      ASSERT_EQ(place, "schema");
      const std::string component = property ? referred_component(*property) : schema_name;
      ASSERT_TRUE(schemas.contains(component)) << component;
      holder = &schemas.at(component).as_object();
    }
    const json::value* text = holder->if_contains("description");
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr) << json::serialize(*text);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text->as_string(), c.text);
    }
  };
  for (const auto& c : cases) check(c);
}

}  // namespace
}  // namespace td::taldctl
