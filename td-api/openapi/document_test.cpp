/*
 * Checks how routes become a document, from the schemas a router gathers to the JSON that comes
 * out. Some tests register through http::Router, others fill http::RouteInfo or Document by hand
 * to reach one rule directly. Many expectations compare exact JSON text or ordered name lists, so
 * a change of member order or of a description fails them as surely as a change of content.
 * Assembly errors are checked by their full message.
 */
#include "td-api/openapi/document.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "td-api/http/router.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/json_write.hpp"
#include "td-core/release.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::openapi {
namespace {

// The tests read registrations and serve no request, so this handler is there only to complete a
// route.
http::Handler nothing() {
  return
      [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return http::Response{}; };
}

// Keeps duplicates and order, which lets a test see a schema set that a route registered twice.
std::vector<std::string> names(const NamedSchemas& schemas) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : schemas) out.push_back(name);
  return out;
}

template <class V>
std::vector<std::string> keys(const AddedOrder<V>& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// Answers in the three ways the tests need: a schema of its own, a reference to a shared
// component, and two separate problem responses that each refer to Problem.
Operation with_problem_errors(std::string id) {
  Operation op{.id = std::move(id)};
  op.responses["200"] = response_with("The selector.", "application/json", schema_ref("Selector"));
  // `first` of such a pair is the component's name, `second` the response itself.
  op.responses["401"] = response_ref(unauthorized_response().first);
  op.responses["409"] = response_with("Busy.", "application/problem+json", schema_ref("Problem"));
  op.responses["422"] = response_with("Bad.", "application/problem+json", schema_ref("Problem"));
  return op;
}

TEST(OpenApiDocument, RegistrationTagsOperationsAndGathersTheirSchemas) {
  http::Router router;
  router.route(
      "GET", "/agent/v1/vector/config", with_problem_errors("vectorGetConfig"), "agent-vector",
      [](NamedSchemas& out) {
        out.emplace_back("Selector", selector_schema());
        out.emplace_back("SelectorRequirement", selector_requirement_schema());
        // Brings in SelectorOperator, the third name expected below.
        add_selector_requirement_dependencies(out);
      },
      nothing());
  // Without a collector, a route registers what its problem answers need:
  // one Problem set per response that refers to Problem.
  router.route("POST", "/agent/v1/vector/config", with_problem_errors("vectorPutConfig"),
               "agent-vector", {}, nothing());
  ASSERT_TRUE(router.check());

  const auto& routes = router.routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].operation.tags, std::vector<std::string>{"agent-vector"});
  // This route has the same problem answers as the other, but its collector is used instead of the
  // default, so no Problem set appears here.
  EXPECT_EQ(names(routes[0].schemas),
            (std::vector<std::string>{"Selector", "SelectorRequirement", "SelectorOperator"}));
  // The 409 and the 422 answers bring five names each. The 401 answer is a reference to a response
  // and brings none.
  EXPECT_EQ(names(routes[1].schemas),
            (std::vector<std::string>{"Problem", "Diagnostic", "Level", "Severity", "AgentKind",
                                      "Problem", "Diagnostic", "Level", "Severity", "AgentKind"}));

  Document document = build_openapi_document(routes);
  // Two registrations under one path make one entry with two methods, their names in lower case.
  EXPECT_EQ(keys(document.paths), std::vector<std::string>{"/agent/v1/vector/config"});
  EXPECT_EQ(keys(*document.paths.find("/agent/v1/vector/config")),
            (std::vector<std::string>{"get", "post"}));
  // A name that comes again is kept once, at its first place.
  EXPECT_EQ(keys(document.schemas),
            (std::vector<std::string>{"Selector", "SelectorRequirement", "SelectorOperator",
                                      "Problem", "Diagnostic", "Level", "Severity", "AgentKind"}));
  // Just the shared components: the 401 answer refers to one of them and adds none.
  EXPECT_EQ(document.responses.size(), 12u);
  // Selector refers to Labels, which no route of this router registered;
  // Accepted and FleetError refer to schemas that only the routes answering
  // with them register.
  EXPECT_EQ(
      td::testing::unresolved_references(document),
      (std::vector<std::string>{"#/components/schemas/Labels", "#/components/schemas/Operation",
                                "#/components/schemas/FleetError"}));
}

// OpenAPI 3.1 requires `info` with a title and a version: the API's name
// and the release, right after the format's version.
TEST(OpenApiDocument, NamesTheApiAndTheRelease) {
  // An empty route list still gives a complete document, with the shared responses in it.
  const auto json = to_json(build_openapi_document({}));
  // Collected in the order of the object, so the comparison below also holds the members to their
  // order.
  std::vector<std::string> members;
  for (const auto& member : json.as_object()) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(core::to_json_text(json.at("info")),
            R"({"title":"Taldrin API","version":")" + std::string(core::kReleaseVersion) + "\"}");
}

TEST(OpenApiDocument, MergedRoutersKeepTheirSchemas) {
  http::Router first;
  first.route("GET", "/a", with_problem_errors("a"), "t", {}, nothing());
  http::Router second;
  second.route(
      "GET", "/b", Operation{.id = "b"}, "t",
      [](NamedSchemas& out) { out.emplace_back("RunnerRef", runner_ref_schema()); }, nothing());
  // The routes of the second router follow those of the first, so "/b" is found at index 1.
  first.merge(std::move(second));
  const auto& routes = first.routes();
  ASSERT_EQ(routes.size(), 2u);
  // Operation b has no responses, so what its collector added is the whole list.
  EXPECT_EQ(names(routes[1].schemas), std::vector<std::string>{"RunnerRef"});
  EXPECT_EQ(routes[1].operation.tags, std::vector<std::string>{"t"});
}

TEST(OpenApiDocument, ProblemSchemasDescribeTheDiagnosticRecord) {
  NamedSchemas schemas;
  add_problem_schemas(schemas);
  // ASSERT rather than EXPECT, since the code below takes the schemas by index: 1 is Diagnostic, 2
  // is Level, 4 is AgentKind.
  ASSERT_EQ(names(schemas),
            (std::vector<std::string>{"Problem", "Diagnostic", "Level", "Severity", "AgentKind"}));
  EXPECT_EQ(core::to_json_text(to_json(schemas[2].second)),
            R"({"type":"string","description":"Validation levels (docs/getting-started.md §14); )"
            R"(serialized by name.","enum":["syntax","spec","schema","sandbox"]})");
  EXPECT_EQ(
      core::to_json_text(to_json(schemas[4].second)),
      R"({"type":"string","enum":["telegraf","elastic-agent","taldrin-agent","vector","logstash","alloy"]})");
  // The object, or the array of its members' values, the first four there.
  const auto* forms = schemas[1].second.one_of();
  // The asserts on the forms stop the test before a null pointer is read or a missing member is
  // indexed.
  ASSERT_NE(forms, nullptr);
  ASSERT_EQ(forms->members.size(), 2u);
  const auto* array = forms->members[1].array();
  ASSERT_NE(array, nullptr);
  // One position for each of the twelve properties listed below. The minimum of four matches the
  // four required members, so the array may end after `message`.
  EXPECT_EQ(array->prefix_items.size(), 12u);
  EXPECT_EQ(array->min_items, std::size_t{4});
  const auto* diagnostic = forms->members[0].object();
  ASSERT_NE(diagnostic, nullptr);
  // An optional member also admits null, which shows as a second entry in its type.
  EXPECT_EQ(core::to_json_text(to_json(*diagnostic->properties.find("host"))),
            R"({"type":["string","null"],"description":"The host it concerns."})");
  EXPECT_EQ(core::to_json_text(to_json(*diagnostic->properties.find("agent_kind"))),
            R"({"type":["string","null"],"description":"The agent kind it concerns (an `AgentKind` name)."})");
  EXPECT_EQ(
      keys(diagnostic->properties),
      (std::vector<std::string>{"level", "severity", "code", "message", "file", "path", "line",
                                "host", "agent_kind", "agent_version", "artifact_hash", "secret"}));
  EXPECT_EQ(diagnostic->required,
            (std::vector<std::string>{"level", "severity", "code", "message"}));
}

// An operation that answers with a response component of its own area
// brings the component along: the document holds it once, after the
// shared ones, and a shared name is never taken over.
TEST(OpenApiDocument, OperationsBringTheirResponseComponents) {
  // Both operations bring a component named Updated, with different descriptions, and one under a
  // shared name, to show which content is kept in each case.
  auto op = [](std::string id, std::string description) {
    Operation out;
    out.id = std::move(id);
    refer_to_response(
        out, "200", "Updated",
        response_with(std::move(description), "application/json", schema_ref("Thing")));
    // Uses the name of the shared conflict response with other content; the document must keep the
    // shared one.
    refer_to_response(out, "409", conflict_response().first,
                      response_with("Mine.", "application/json", schema_ref("Thing")));
    return out;
  };
  Document document;
  // Has to come before the operations: a response already present stays, so in the other order
  // "Mine." would hold the shared name.
  document.add_shared_responses();
  document.add_operation("/a", "POST", op("a", "First."));
  document.add_operation("/b", "POST", op("b", "Second."));
  document.add_schemas({{"Thing", typed(Type::object)}});
  // Twelve shared components and Updated. The second Updated and both attempts on the shared
  // conflict name add nothing.
  EXPECT_EQ(document.responses.size(), 13u);
  const Response* updated = document.responses.find("Updated");
  ASSERT_NE(updated, nullptr);
  // The operation of "/a" was added first, so its description is the one that stays.
  EXPECT_EQ(updated->description, "First.");
  EXPECT_EQ(document.responses.find("Conflict")->description,
            conflict_response().second.description);
  EXPECT_EQ(
      core::to_json_text(to_json(document.paths.find("/a")->find("post")->responses.at("200"))),
      R"({"$ref":"#/components/responses/Updated"})");
  // The component is not part of the operation's own JSON form.
  EXPECT_EQ(core::to_json_text(to_json(*document.paths.find("/a")->find("post"))),
            R"({"operationId":"a","responses":{"200":{"$ref":"#/components/responses/Updated"},)"
            R"("409":{"$ref":"#/components/responses/Conflict"}}})");
  // From here on the test supplies the schemas that the shared responses refer to, so that the
  // last check can expect no open reference at all.
  NamedSchemas problem;
  add_problem_schemas(problem);
  document.add_schemas(problem);
  document.schemas.set("Operation", typed(Type::object));
  document.schemas.set("FleetError", typed(Type::object));
  EXPECT_EQ(td::testing::unresolved_references(document), std::vector<std::string>{});
}

// A name registered again with the same content is one component; with
// other content the document does not assemble.
TEST(OpenApiDocument, AComponentNameRegisteredWithOtherContentFails) {
  // Makes a route with one Labels schema whose content differs only by its description. The id
  // drops the slash, so "/bb" gives "getbb", and it is built before `path` is moved from.
  auto route = [](std::string path, std::string text) {
    Operation op{.id = "get" + path.substr(1)};
    return http::RouteInfo{.method = "GET",
                           .path = std::move(path),
                           .operation = std::move(op),
                           .schemas = {{"Labels", with_text(typed(Type::object), std::move(text))}}};
  };
  // The paths differ and the schemas are equal, so the second Labels is dropped without a
  // conflict.
  const auto same = build_openapi_document(
      {route("/a", "Label key to value."), route("/bb", "Label key to value.")});
  EXPECT_EQ(keys(same.schemas), std::vector<std::string>{"Labels"});
  try {
    // Only the description differs, and that is enough: the whole schema is compared.
    build_openapi_document({route("/a", "Label key to value."), route("/bb", "Labels.")});
    // Reached only if nothing was thrown; without it the test would pass in silence.
    ADD_FAILURE() << "assembled";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "component schemas registered again with other content: Labels");
  }
}

// The management body reader takes an empty body as the empty object: a
// JSON body whose record requires nothing is not required. The agent API
// refuses an empty body; other forms and open objects stay as described.
TEST(OpenApiDocument, BodiesAreRequiredAsTheirReadersTakeThem) {
  // `id` serves as the operation id, as the path after a slash and as the trace text, so it has to
  // differ from case to case. `required` is the expected result; the body itself starts out
  // required in each case.
  struct Case {
    const char* id;
    const char* tag;
    const char* media_type;
    const char* component;
    bool required;
  };
  // Each case that stays required fails one condition of the pass: a required member, a record
  // without named members, an agent tag, a media type that is not JSON. The form and agent cases
  // use the Optional record, so the record cannot be the reason there.
  const Case cases[] = {
      {"optionalMembers", "agents", "application/json", "Optional", false},
      {"mergePatch", "tenants", "application/merge-patch+json", "Optional", false},
      {"requiredMember", "agents", "application/json", "Required", true},
      {"openObject", "agents", "application/json", "Open", true},
      {"agentBody", "agent-vector", "application/json", "Optional", true},
      {"formBody", "mcp", "application/x-www-form-urlencoded", "Optional", true},
  };
  std::vector<http::RouteInfo> routes;
  // The third value false makes the member optional; without it, as in Required, the member is
  // required. Open is an object type with no named members.
  NamedSchemas schemas = {
      {"Optional", object_of({{"reason", typed(Type::string), false}})},
      {"Required", object_of({{"reason", typed(Type::string)}})},
      {"Open", typed(Type::object)}};
  for (const auto& c : cases) {
    Operation op{.id = c.id, .tags = {c.tag}};
    // Starts as required, because the pass only ever clears the flag.
    RequestBody body{.required = true};
    body.content.set(c.media_type, Content{schema_ref(c.component)});
    op.request_body = std::move(body);
    // Each route registers all three schemas. Their contents are equal from route to route, so
    // this is no conflict, and the pass finds the record by name.
    routes.push_back({.method = "POST", .path = std::string("/") + c.id, .operation = op,
                      .schemas = schemas});
  }
  const auto document = build_openapi_document(routes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto* methods = document.paths.find(std::string("/") + c.id);
    ASSERT_NE(methods, nullptr);
    EXPECT_EQ(methods->find("post")->request_body->required, c.required);
  }
}

// Each scheme a security requirement names is declared as the server
// reads that credential; a credential of the Authorization header is
// named under each scheme word after the route's own alternatives; a name
// without a declaration does not assemble.
TEST(OpenApiDocument, DeclaresEverySecuritySchemeTheOperationsName) {
  // Sets the security list even when it is empty, and leaves the responses and schemas out, so
  // that the tests below turn on security alone.
  auto route = [](std::string path, std::vector<SecurityRequirement> security) {
    Operation op{.id = "get" + path.substr(1)};
    op.security = std::move(security);
    return http::RouteInfo{.method = "GET", .path = std::move(path), .operation = std::move(op)};
  };
  // Covers a scheme with several words, alone and combined with a client certificate, an empty
  // requirement beside another scheme, and a scheme that has no words.
  const auto document = build_openapi_document(
      {route("/a", {{{"vectorBearer", {}}}, {{"vectorBearer", {}}, {"agentMtls", {}}}}),
       route("/b", {{{"fleetAccessApiKey", {}}}, {}}), route("/c", {{{"session", {}}}})});
  EXPECT_EQ(document.undeclared_security_schemes(), std::vector<std::string>{});
  const auto json = to_json(document);
  // Two own alternatives, then the same two under Token, then under ApiKey: 2 + 2 + 2 = 6.
  // agentMtls has no word of its own and stays in its combination throughout.
  EXPECT_EQ(core::to_json_text(json.at("paths").at("/a").at("get").at("security")),
            R"([{"vectorBearer":[]},{"agentMtls":[],"vectorBearer":[]},{"vectorToken":[]},)"
            R"({"agentMtls":[],"vectorToken":[]},{"vectorApiKey":[]},)"
            R"({"agentMtls":[],"vectorApiKey":[]}])");
  // The route starts from the ApiKey word, so that one is not repeated and only Bearer and Token
  // are added. The empty requirement names nothing, so no round changes it and it appears once.
  EXPECT_EQ(core::to_json_text(json.at("paths").at("/b").at("get").at("security")),
            R"([{"fleetAccessApiKey":[]},{},{"fleetAccessBearer":[]},{"fleetAccessToken":[]}])");
  // A cookie is not sent in the Authorization header, so the list stays as the route gave it.
  EXPECT_EQ(core::to_json_text(json.at("paths").at("/c").at("get").at("security")),
            R"([{"session":[]}])");
  std::vector<std::string> declared;
  for (const auto& [name, scheme] : json.at("components").at("securitySchemes").as_object())
    declared.emplace_back(name);
  // Eight names from the four that the routes wrote, since the added alternatives are declared as
  // well. They come sorted, because the document holds its schemes in a std::map.
  EXPECT_EQ(declared, (std::vector<std::string>{"agentMtls", "fleetAccessApiKey",
                                                "fleetAccessBearer", "fleetAccessToken", "session",
                                                "vectorApiKey", "vectorBearer", "vectorToken"}));
  const auto& schemes = json.at("components").at("securitySchemes");
  EXPECT_EQ(core::to_json_text(schemes.at("fleetAccessApiKey")),
            R"({"type":"http","scheme":"ApiKey","description":"The Fleet protocol's access API )"
            R"(key, sent as `Authorization: ApiKey <key>`."})");
  EXPECT_EQ(core::to_json_text(schemes.at("vectorToken")),
            R"({"type":"http","scheme":"Token","description":"The credential of an enrolled )"
            R"(Vector agent, sent as `Authorization: Token <credential>`."})");
  EXPECT_EQ(core::to_json_text(schemes.at("agentMtls")),
            R"({"type":"mutualTLS","description":"The client certificate of the TLS )"
            R"(connection, checked against the tenant's trust anchors."})");
  EXPECT_EQ(core::to_json_text(schemes.at("session")),
            R"({"type":"apiKey","name":"td_session","in":"cookie",)"
            R"("description":"The session cookie `td_session` that signing in sets."})");
  // A document without security requirements has no schemes to declare.
  EXPECT_FALSE(to_json(build_openapi_document({})).at("components").as_object().contains(
      "securitySchemes"));
  try {
    // The known name is expanded to three alternatives, and guessedKey is carried into each of
    // them. The message still names it once, because the missing names are gathered in a set.
    build_openapi_document({route("/d", {{{"vectorBearer", {}}, {"guessedKey", {}}}})});
    ADD_FAILURE() << "assembled";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "security schemes used but never declared: guessedKey");
  }
}

}  // namespace
}  // namespace td::api::openapi
