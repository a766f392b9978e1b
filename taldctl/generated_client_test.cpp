// A TypeScript client generated from the API document the server builds,
// with openapi-typescript, types each connection kind's body: a use of
// every kind compiles with the TypeScript compiler, and the bodies it marks
// as refused do not (taldctl/generated_client/use.ts). And it types a call
// of every operation: its path and required query parameters, and a body
// its route's reader takes, compile as the operation's own types.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "taldrin/applications.hpp"
#include "td-api/http/body_reading.hpp"
#include "td-api/http/router.hpp"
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

class GeneratedClient : public td::testing::ApiAppTest {
 protected:
  struct Tools {
    std::string node;
    fs::path generator;
    fs::path compiler;
  };

  static Tools tools() {
    Tools out{on_path("node"), fs::path(TALDRIN_NPM_DIR) / "node_modules/openapi-typescript/bin/cli.js",
              fs::path(TALDRIN_NPM_DIR) / "node_modules/typescript/bin/tsc"};
    EXPECT_FALSE(out.node.empty()) << "node must be on PATH (scripts/setup installs it)";
    for (const auto& tool : {out.generator, out.compiler})
      EXPECT_TRUE(fs::exists(tool)) << tool << " is missing (scripts/setup installs it)";
    return out;
  }

  // Generates ./api.ts from the document into `dir` and compiles `source`
  // beside it, strictly; the compiler's status and output.
  static td::testing::RunResult generate_and_compile(const Tools& tools, const fs::path& dir,
                                                     const boost::json::value& document,
                                                     const fs::path& source) {
    const fs::path file = dir / "openapi.json";
    td::testing::spit(file, core::write_pretty_json(document));
    const std::vector<std::string> env{"HOME=" + dir.string()};
    auto generated = td::testing::run_program(
        dir, tools.node, {tools.generator.string(), file.string(), "-o", (dir / "api.ts").string()},
        env);
    EXPECT_EQ(generated.status, 0) << generated.out << generated.err;
    return td::testing::run_program(dir, tools.node,
                                    {tools.compiler.string(), "--noEmit", "--strict", "--target",
                                     "es2022", "--module", "commonjs", source.string()},
                                    env);
  }
};

namespace json = boost::json;

// A value of a parameter's schema (following references): the first of an
// enumeration, the nil UUID, a text, a number, true, an empty list.
json::value parameter_value(const json::object& schemas, const json::value& schema) {
  const json::object* object = schema.if_object();
  for (int depth = 0; object != nullptr && object->contains("$ref") && depth < 8; ++depth) {
    std::string_view ref = object->at("$ref").as_string();
    ref.remove_prefix(ref.rfind('/') + 1);
    object = schemas.contains(ref) ? schemas.at(ref).if_object() : nullptr;
  }
  if (object == nullptr) return "x";
  if (const auto* values = object->if_contains("enum")) return values->as_array().front();
  std::string type;
  if (const auto* t = object->if_contains("type"))
    type = t->is_string() ? std::string(t->as_string()) : std::string(t->as_array().front().as_string());
  if (type == "integer" || type == "number") return 1;
  if (type == "boolean") return true;
  if (type == "array") return json::array{};
  if (const auto* format = object->if_contains("format"); format && *format == "uuid")
    return "00000000-0000-0000-0000-000000000000";
  return "x";
}

// One call of an operation: the values of its path parameters and of its
// required query and header parameters, and a JSON body its route's reader
// takes (the record's object form, in a list where the body is a list of
// them), when it reads one.
struct Call {
  std::string id;
  std::string method;
  std::string path;
  std::map<std::string, json::object> parameters;  // by where: path, query, header
  std::optional<json::value> body;                 // JSON
  bool other_body = false;  // a required body of another content type, or JSON of no reader
};

std::vector<Call> calls_of(const json::object& document,
                           const std::vector<api::http::RouteInfo>& routes) {
  const auto& schemas = document.at("components").at("schemas").as_object();
  std::map<std::string, const api::http::RouteInfo*> by_id;
  for (const auto& route : routes)
    if (route.operation.id) by_id[*route.operation.id] = &route;
  std::vector<Call> out;
  for (const auto& [path, methods] : document.at("paths").as_object()) {
    for (const auto& [method, item] : methods.as_object()) {
      Call call{std::string(item.at("operationId").as_string()), std::string(method),
                std::string(path), {}, std::nullopt, false};
      if (const auto* parameters = item.as_object().if_contains("parameters")) {
        for (const auto& p : parameters->as_array()) {
          const std::string in(p.at("in").as_string());
          const bool required = p.as_object().contains("required") && p.at("required") == true;
          if (in != "path" && !required) continue;
          call.parameters[in][p.at("name").as_string()] = parameter_value(schemas, p.at("schema"));
        }
      }
      const auto route = by_id.find(call.id);
      if (const auto* body = item.as_object().if_contains("requestBody")) {
        const auto& content = body->at("content").as_object();
        const bool required = body->as_object().contains("required") && body->at("required") == true;
        if (content.contains("application/json") && route != by_id.end() &&
            route->second->body != nullptr) {
          json::value sample = route->second->body->samples().front();
          const auto& schema = content.at("application/json").at("schema").as_object();
          if (const auto* type = schema.if_contains("type"); type && *type == "array")
            sample = json::array{std::move(sample)};
          call.body = std::move(sample);
        } else {
          call.other_body = required;
        }
      }
      out.push_back(std::move(call));
    }
  }
  return out;
}

// The members of the document's object schemas that take any members, by
// component and member, where a member of a component's object (or of its
// object form, or of a part of its allOf) is one: each is written with a
// member of its own in the compiled uses.
std::vector<std::pair<std::string, std::string>> open_members(const json::object& document) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto open = [](const json::value& schema) {
    const auto* o = schema.if_object();
    if (o == nullptr || o->contains("properties")) return false;
    const auto* more = o->if_contains("additionalProperties");
    return more != nullptr && *more == true;
  };
  const auto members = [&](const std::string& name, const json::value& object) {
    if (const auto* properties = object.as_object().if_contains("properties"))
      for (const auto& [member, schema] : properties->as_object())
        if (open(schema)) out.emplace_back(name, std::string(member));
  };
  for (const auto& [name, schema] : document.at("components").at("schemas").as_object()) {
    members(std::string(name), schema);
    for (const char* key : {"oneOf", "allOf"})
      if (const auto* parts = schema.as_object().if_contains(key))
        for (const auto& part : parts->as_array())
          if (part.is_object()) members(std::string(name), part);
  }
  return out;
}

// The TypeScript, against openapi-typescript's types (./api), of a call of
// every operation: its parameters and body as the operation's own types,
// and its answers' type; and of a value with a member of its own for every
// open object member.
std::string openapi_typescript_source(const std::vector<Call>& calls,
                                      const std::vector<std::pair<std::string, std::string>>& open) {
  std::string out = "import type { components, operations } from \"./api\";\n\n";
  std::size_t n = 0;
  for (const auto& call : calls) {
    out += "// " + call.method + " " + call.path + "\nexport function call_" + std::to_string(++n) +
           "(): void {\n  type Op = operations[\"" + call.id + "\"];\n";
    for (const auto& [in, values] : call.parameters)
      out += "  const " + in + ": Op[\"parameters\"][\"" + in + "\"] = " +
             core::to_json_text(json::value(values)) + ";\n  void " + in + ";\n";
    if (call.body)
      out += "  const body: NonNullable<Op[\"requestBody\"]>[\"content\"][\"application/json\"] = " +
             core::to_json_text(*call.body) + ";\n  void body;\n";
    out += "  const answers: Op[\"responses\"] | undefined = undefined;\n  void answers;\n}\n\n";
  }
  n = 0;
  for (const auto& [name, member] : open)
    out += "export const open_" + std::to_string(++n) + ": NonNullable<Exclude<components[\"schemas\"][\"" +
           name + "\"], readonly unknown[]>[\"" + member + "\"]> = { any_member: [1, \"two\"] };\n";
  return out;
}

// The operation's name as @hey-api/openapi-ts writes its types: the
// operation id with its first letter in upper case.
std::string type_name(const std::string& id) {
  std::string out = id;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The same calls through the SDK that @hey-api/openapi-ts generates
// (./client): one function per operation, named by its id.
std::string hey_api_source(const std::vector<Call>& calls) {
  std::string out = "import * as sdk from \"./client/sdk.gen\";\nimport type * as types from \"./client/types.gen\";\n\n";
  std::size_t n = 0;
  for (const auto& call : calls) {
    std::string options;
    for (const auto& [in, values] : call.parameters)
      options += (in == "header" ? std::string("headers") : in) + ": " +
                 core::to_json_text(json::value(values)) + ", ";
    if (call.body) {
      options += "body: " + core::to_json_text(*call.body) + ", ";
    } else if (call.other_body) {
      options += "body: {} as NonNullable<types." + type_name(call.id) + "Data[\"body\"]>, ";
    }
    out += "// " + call.method + " " + call.path + "\nexport function call_" + std::to_string(++n) +
           "(): void {\n  void sdk." + call.id + "({ " + options + "});\n}\n\n";
  }
  return out;
}

// openapi-typescript types a call of every operation, and every member that
// takes any members as an object of any members.
TEST_F(GeneratedClient, TypesACallOfEveryOperation) {
  const Tools found = tools();
  ASSERT_FALSE(::testing::Test::HasFailure());
  start();
  const auto routes = taldrin::build_applications(state_).routes();
  const json::value document = api::openapi::to_json(api::openapi::build_openapi_document(routes));
  const auto calls = calls_of(document.as_object(), routes);
  EXPECT_GT(calls.size(), 300u);
  const auto open = open_members(document.as_object());
  EXPECT_GT(open.size(), 20u);
  td::testing::TempDir dir("generated-calls-");
  td::testing::spit(dir.path() / "calls.ts", openapi_typescript_source(calls, open));
  auto compiled = generate_and_compile(found, dir.path(), document, dir.path() / "calls.ts");
  EXPECT_EQ(compiled.status, 0) << compiled.out << compiled.err;
}

// The SDK of @hey-api/openapi-ts types a call of every operation.
TEST_F(GeneratedClient, HeyApiTypesACallOfEveryOperation) {
  const std::string node = on_path("node");
  ASSERT_FALSE(node.empty()) << "node must be on PATH (scripts/setup installs it)";
  const fs::path npm = TALDRIN_NPM_DIR;
  const fs::path generator = npm / "node_modules/@hey-api/openapi-ts/bin/run.js";
  const fs::path compiler = npm / "node_modules/typescript/bin/tsc";
  for (const auto& tool : {generator, compiler})
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing (scripts/setup installs it)";
  start();
  const auto routes = taldrin::build_applications(state_).routes();
  const json::value document = api::openapi::to_json(api::openapi::build_openapi_document(routes));
  td::testing::TempDir dir("hey-api-calls-");
  const fs::path file = dir.path() / "openapi.json";
  td::testing::spit(file, core::write_pretty_json(document));
  td::testing::spit(dir.path() / "calls.ts", hey_api_source(calls_of(document.as_object(), routes)));
  const std::vector<std::string> env{"HOME=" + dir.path().string()};
  auto generated = td::testing::run_program(
      dir.path(), node,
      {generator.string(), "-i", file.string(), "-o", (dir.path() / "client").string()}, env);
  ASSERT_EQ(generated.status, 0) << generated.out << generated.err;
  auto compiled = td::testing::run_program(
      dir.path(), node,
      {compiler.string(), "--noEmit", "--strict", "--target", "es2022", "--module", "esnext",
       "--moduleResolution", "bundler", "--lib", "es2022,dom,dom.iterable", (dir.path() / "calls.ts").string()},
      env);
  EXPECT_EQ(compiled.status, 0) << compiled.out << compiled.err;
}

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
