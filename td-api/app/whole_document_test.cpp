// The document of every route the server serves: each schema and response
// component it refers to is one the document holds (the shared responses
// and those the operations bring along).

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "td-api/app/assembly.hpp"
#include "td-api/openapi/document.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-core/diagnostic_read.hpp"
#include "td-logstash/node_stats.hpp"
#include "td-vector/heartbeat.hpp"
#include "testing/api_app.hpp"
#include "testing/schema_check.hpp"

namespace td::api::openapi {
namespace {

void collect_refs(const boost::json::value& v, std::set<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      if (member.key() == "$ref" && member.value().is_string())
        out.emplace(member.value().get_string());
      else
        collect_refs(member.value(), out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) collect_refs(item, out);
  }
}

// The paths of schemas that are lists (of type array, or array or null)
// and say nothing of their items.
void collect_lists_without_items(const boost::json::value& v, const std::string& at,
                                 std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    if (const auto* type = o->if_contains("type")) {
      bool list = type->is_string() && type->get_string() == "array";
      if (const auto* types = type->if_array())
        list = types->size() == 2 && ((*types)[0] == "array" || (*types)[1] == "array") &&
               ((*types)[0] == "null" || (*types)[1] == "null");
      // A tuple names each element's schema.
      if (list && !o->contains("items") && !o->contains("prefixItems")) out.push_back(at);
    }
    for (const auto& member : *o)
      collect_lists_without_items(member.value(), at + "/" + std::string(member.key()), out);
  } else if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i)
      collect_lists_without_items((*a)[i], at + "/" + std::to_string(i), out);
  }
}

// The paths of one-ofs whose null member comes before the others.
void collect_null_first(const boost::json::value& v, const std::string& at,
                        std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    if (const auto* members = o->if_contains("oneOf"); members && members->is_array()) {
      const auto& list = members->get_array();
      for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        const auto* member = list[i].if_object();
        const auto* type = member ? member->if_contains("type") : nullptr;
        if (type && *type == "null") out.push_back(at);
      }
    }
    for (const auto& member : *o)
      collect_null_first(member.value(), at + "/" + std::string(member.key()), out);
  } else if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i)
      collect_null_first((*a)[i], at + "/" + std::to_string(i), out);
  }
}

// The paths below `at` of the schemas equal to `problem`, response
// components left out.
void collect_problem_copies(const boost::json::value& v, const boost::json::value& problem,
                            const std::string& at, std::vector<std::string>& out) {
  if (at == "/components/responses" || at == "/components/schemas/Problem") return;
  if (v == problem) {
    out.push_back(at);
    return;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o)
      collect_problem_copies(member.value(), problem, at + "/" + std::string(member.key()), out);
  } else if (const auto* a = v.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i)
      collect_problem_copies((*a)[i], problem, at + "/" + std::to_string(i), out);
  }
}

class WholeDocument : public td::testing::ApiAppTest {
 protected:
  // The document of both applications' routes, as the server builds it.
  boost::json::value whole_document() {
    start();
    const auto management = app::build_management_app(state_);
    const auto agents = app::build_agent_app(state_);
    auto routes = management.routes();
    routes.insert(routes.end(), agents.routes().begin(), agents.routes().end());
    return to_json(build_openapi_document(routes));
  }
};

TEST_F(WholeDocument, ANullableReferenceNamesTheReferenceFirst) {
  std::vector<std::string> found;
  collect_null_first(whole_document(), "", found);
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST_F(WholeDocument, EveryListSaysWhatItHolds) {
  std::vector<std::string> found;
  collect_lists_without_items(whole_document(), "", found);
  EXPECT_EQ(found, std::vector<std::string>{});
}

TEST_F(WholeDocument, EveryReferenceResolves) {
  const auto json = whole_document();
  std::set<std::string> refs;
  collect_refs(json, refs);
  ASSERT_FALSE(refs.empty());
  const auto& components = json.at("components").as_object();
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref);
    constexpr std::string_view prefix = "#/components/";
    ASSERT_TRUE(ref.starts_with(prefix));
    const std::string rest = ref.substr(prefix.size());
    const auto slash = rest.find('/');
    ASSERT_NE(slash, std::string::npos);
    const auto* section = components.if_contains(rest.substr(0, slash));
    ASSERT_NE(section, nullptr);
    EXPECT_NE(section->as_object().if_contains(rest.substr(slash + 1)), nullptr);
  }
}

// Enumerations that clients switch on keep exactly their values, in their
// order, and the records that carry them refer to them by name.
TEST_F(WholeDocument, SmallEnumerationsKeepTheirValuesInOrder) {
  start();
  const auto management = app::build_management_app(state_);
  const auto json = to_json(build_openapi_document(management.routes()));
  const auto& schemas = json.at("components").at("schemas").as_object();
  struct Case {
    const char* component;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"PlatformActorKind", {"user", "system", "idp"}},
      {"ReviewDecision", {"approve", "reject", "comment"}},
      {"SuiteCaseWaitReason", {"hook", "serial", "max_parallel", "runners", "claimed"}},
      {"RunnerWaitState",
       {"offline", "excluded", "drained", "too_old", "untrusted", "trusted", "no_browser",
        "desktop_unusable", "busy", "ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    const auto* schema = schemas.if_contains(c.component);
    ASSERT_NE(schema, nullptr);
    EXPECT_EQ(schema->at("type"), "string");
    std::vector<std::string> values;
    for (const auto& v : schema->at("enum").as_array()) values.emplace_back(v.as_string());
    EXPECT_EQ(values, c.values);
  }
  const auto ref = [&](const char* record, const char* member) {
    return schemas.at(record).at("properties").at(member);
  };
  EXPECT_EQ(ref("PlatformAuditEvent", "actor_kind"),
            boost::json::value({{"$ref", "#/components/schemas/PlatformActorKind"}}));
  EXPECT_EQ(ref("SuiteRunCaseWaiting", "reason"),
            boost::json::value({{"$ref", "#/components/schemas/SuiteCaseWaitReason"}}));
  EXPECT_EQ(ref("SuiteRunWaitRunner", "state"),
            boost::json::value({{"$ref", "#/components/schemas/RunnerWaitState"}}));
}

// Every list read by cursor declares the shared page parameters, last and
// in their order: `limit` as a signed 64-bit integer, then `cursor`.
TEST_F(WholeDocument, EveryPagedListDeclaresTheSharedPageParameters) {
  const auto json = whole_document();
  boost::json::array page;
  for (const auto& parameter : page_query_parameters()) page.push_back(to_json(parameter));
  std::vector<std::string> found;
  for (const auto& [path, methods] : json.at("paths").as_object()) {
    for (const auto& [method, operation] : methods.as_object()) {
      const auto* parameters = operation.as_object().if_contains("parameters");
      if (parameters == nullptr) continue;
      const auto& list = parameters->as_array();
      const bool paged = std::ranges::any_of(list, [](const boost::json::value& p) {
        return p.at("in") == "query" && p.at("name") == "cursor";
      });
      if (!paged) continue;
      const bool last = list.size() >= 2 && list[list.size() - 2] == page[0] && list.back() == page[1];
      if (!last) found.push_back(std::string(operation.at("operationId").as_string()));
    }
  }
  EXPECT_EQ(found, std::vector<std::string>{});
}

// Every management operation lists the 503 of a database connection that
// did not come free in time, and every operation that needs the secret
// key lists its refusal.
TEST_F(WholeDocument, EveryManagementOperationListsItsUnavailableAnswers) {
  start();
  const auto management = app::build_management_app(state_);
  const auto json = to_json(build_openapi_document(management.routes()));
  const std::set<std::string> no_pool = {"healthLive",          "healthReady",
                                         "getVersion",          "getMcpResourceMetadata",
                                         "getResourceMetadata", "getAuthorizationServerMetadata"};
  const std::set<std::string> secret_key = {"writeSecretValue", "createAuditSink",
                                            "createConnection", "assistantLlmStream",
                                            "getTestEvidence",  "downloadAgentDiagnostics"};
  std::vector<std::string> without_overloaded;
  std::set<std::string> with_secret_key;
  for (const auto& [path, methods] : json.at("paths").as_object()) {
    for (const auto& [method, operation] : methods.as_object()) {
      const std::string id(operation.at("operationId").as_string());
      const auto* unavailable = operation.at("responses").as_object().if_contains("503");
      const std::string text =
          unavailable ? std::string(unavailable->at("description").as_string()) : "";
      if (!no_pool.contains(id) && text.find("`overloaded`") == std::string::npos)
        without_overloaded.push_back(id);
      if (text.find("`secrets.unavailable`") != std::string::npos) with_secret_key.insert(id);
    }
  }
  EXPECT_EQ(without_overloaded, std::vector<std::string>{});
  for (const auto& id : secret_key) EXPECT_TRUE(with_secret_key.contains(id)) << id;
}

// The 400 of a body names what its reader refuses: a record's body every
// refusal of the shared reader, the relayed stream's free body no record
// and no key limit.
TEST_F(WholeDocument, BadRequestAnswersNameWhatTheirBodyReaderRefuses) {
  const auto json = whole_document();
  auto bad_request = [&](const char* path, const char* method) {
    return std::string(json.at("paths").at(path).at(method).at("responses").at("400")
                           .at("description").as_string());
  };
  const std::string record = bad_request("/api/v1/teams", "post");
  EXPECT_NE(record.find("`invalid_body`"), std::string::npos) << record;
  EXPECT_NE(record.find("`limits`"), std::string::npos) << record;
  const std::string stream = bad_request("/api/v1/assistant/llm/stream", "post");
  EXPECT_NE(stream.find("`assistant.request`: `messages` (of `context` when the body has one) "
                        "is neither an array nor null."),
            std::string::npos)
      << stream;
  EXPECT_EQ(stream.find("`invalid_body`"), std::string::npos) << stream;
  EXPECT_EQ(stream.find("object keys"), std::string::npos) << stream;
  EXPECT_NE(stream.find("`limits`"), std::string::npos) << stream;
}

// Bodies that the readers take are valid by the document, and bodies that
// they refuse, or that no target check passes, are not.
TEST_F(WholeDocument, RequestBodiesAgreeWithTheirReaders) {
  const auto json = whole_document();
  const auto& schemas = json.at("components").at("schemas");
  struct Case {
    const char* component;
    const char* body;
    bool valid;
  };
  const Case cases[] = {
      // A tenant beside `platform` false binds the tenant.
      {"SessionChoice", R"({"tenant":"0190a3c8-0000-7000-8000-000000000001","platform":false})",
       true},
      {"SessionChoice", R"({"platform":true})", true},
      {"SessionChoice", R"({"platform":"yes"})", false},
      // A limit patch removes with null and takes size texts.
      {"TenantUpdate", R"({"limits":{"agents":null,"object_bytes":"512 MiB","api_rate":20}})",
       true},
      {"TenantUpdate", R"({"limits":null})", true},
      {"TenantUpdate", R"({"limits":{"agents":true}})", false},
      // A sink update leaves the target alone when it is null; the update
      // takes no kind.
      {"AuditSinkUpdate", R"({"config":null})", true},
      {"AuditSinkUpdate", R"({"config":{"address":"logs:514","tls":false},"credential":null})",
       true},
      {"AuditSinkUpdate", R"({"kind":"syslog"})", false},
      {"AuditSinkCreate", R"({"kind":"webhook","config":{"url":"https://x.example/in"}})", true},
      // Both targets at once, or a member of neither, passes no check.
      {"AuditSinkCreate",
       R"({"kind":"webhook","config":{"url":"https://x.example/in","address":"x:514"}})", false},
      {"AuditSinkCreate", R"({"kind":"syslog","config":{"address":"x:514","port":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.component) + " " + c.body);
    const auto violations =
        td::testing::schema_violations(schemas, c.component, boost::json::parse(c.body));
    EXPECT_EQ(violations.empty(), c.valid) << (violations.empty() ? "" : violations.front());
  }
}

// The shared problem answers write the document's `Problem` out in full;
// every other problem answer refers to it, and no schema elsewhere is a
// copy of it.
TEST_F(WholeDocument, EveryProblemAnswerIsTheOneProblemSchema) {
  const auto json = whole_document();
  const auto& problem = json.at("components").at("schemas").at("Problem");
  const boost::json::value reference = {{"$ref", "#/components/schemas/Problem"}};
  std::vector<std::string> shared;
  for (const auto& [name, response] : json.at("components").at("responses").as_object()) {
    const auto* content = response.as_object().if_contains("content");
    const auto* body = content ? content->as_object().if_contains("application/problem+json")
                               : nullptr;
    if (body == nullptr) continue;
    shared.emplace_back(name);
    EXPECT_EQ(body->at("schema"), problem) << name;
  }
  EXPECT_EQ(shared.size(), 10u);
  std::vector<std::string> not_referring;
  for (const auto& [path, methods] : json.at("paths").as_object()) {
    for (const auto& [method, operation] : methods.as_object()) {
      for (const auto& [status, answer] : operation.at("responses").as_object()) {
        const auto* content = answer.as_object().if_contains("content");
        if (content == nullptr) continue;
        for (const auto& [type, body] : content->as_object())
          if (type.ends_with("problem+json") && body.at("schema") != reference)
            not_referring.push_back(std::string(operation.at("operationId").as_string()) + " " +
                                    std::string(status) + " " + std::string(type));
      }
    }
  }
  EXPECT_EQ(not_referring, std::vector<std::string>{});
  std::vector<std::string> copies;
  collect_problem_copies(json, problem, "", copies);
  EXPECT_EQ(copies, std::vector<std::string>{});
}

// What the readers of a diagnostic and of a Vector heartbeat event take,
// the document admits, and what they refuse it refuses.
TEST_F(WholeDocument, DiagnosticsAndVectorEventsAgreeWithTheirReaders) {
  const auto json = whole_document();
  const auto& schemas = json.at("components").at("schemas");
  struct Case {
    const char* component;
    const char* body;
    bool taken;
  };
  const Case cases[] = {
      {"Diagnostic", R"({"level":"spec","severity":"error","code":"c","message":"m"})", true},
      // Every optional member given as null, which the readers take for
      // not given.
      {"Diagnostic",
       R"({"level":"syntax","severity":"info","code":"c","message":"m","file":null,"path":null,)"
       R"("line":null,"host":null,"agent_kind":null,"agent_version":null,"artifact_hash":null,)"
       R"("secret":null})",
       true},
      {"Diagnostic",
       R"({"level":"schema","severity":"warning","code":"c","message":"m","line":4294967295,"hint":1})",
       true},
      {"Diagnostic", R"({"level":"spec","severity":"error","code":"c","message":"m","line":4294967296})",
       false},
      {"Diagnostic", R"({"level":"spec","severity":"error","code":"c","message":"m","line":-1})",
       false},
      {"Diagnostic", R"({"level":"spec","severity":"fatal","code":"c","message":"m"})", false},
      {"Diagnostic", R"({"level":"spec","severity":"error","message":"m"})", false},
      // The array form, its first four elements there; the level and the
      // severity as their names alone.
      {"Diagnostic", R"(["spec","error","c","m"])", true},
      {"Diagnostic", R"(["spec","error","c","m",null,"a.b",3])", true},
      {"Diagnostic", R"(["spec","error","c"])", false},
      {"Diagnostic", R"({"level":{"spec":null},"severity":"error","code":"c","message":"m"})", false},
      {"Diagnostic", R"(["spec",{"error":null},"c","m"])", false},
      {"VectorEvent", R"({"name":"uptime_seconds","gauge":{"value":12}})", true},
      // Not a metric (its value is text): read as a log event.
      {"VectorEvent", R"({"name":"component_errors_total","counter":{"value":"1"}})", true},
      {"VectorEvent",
       R"({"message":"x","metadata":{"level":"ERROR"},"vector":{"component_id":"out",)"
       R"("component_kind":"sink","component_type":"http"},"future":[1]})",
       true},
      // Null in a log event's members beside a metric, and in a metric's
      // beside a log event.
      {"VectorEvent", R"({"name":"build_info","tags":{"version":"0.40.0"},"message":null,"metadata":null})",
       true},
      {"VectorEvent", R"({"name":null,"tags":null,"counter":null,"message":"x"})", true},
      {"VectorEvent", R"({})", true},
      {"VectorEvent", R"({"message":5})", false},
      // A log event's message and metadata are never null; a metric's tags
      // are an object, or it is read as a log event.
      {"VectorEvent", R"({"message":null})", false},
      // A pipeline as the node statistics reader takes it: a plugin has its
      // id, counts are whole and not negative, `reloads` is no null.
      {"LogstashStats",
       R"({"pipelines":{"main":{"reloads":{"successes":2,"last_error":null},)"
       R"("plugins":{"inputs":[{"id":"in","events":{"out":4}}]}}}})",
       true},
      {"LogstashStats", R"({"pipelines":{"main":{"plugins":{"inputs":[{"name":"beats"}]}}}})",
       false},
      {"LogstashStats", R"({"pipelines":{"main":{"reloads":{"failures":-1}}}})", false},
      {"LogstashStats", R"({"pipelines":{"main":{"reloads":{"failures":1.5}}}})", false},
      {"LogstashStats", R"({"pipelines":{"main":{"reloads":null}}})", false},
      // Objects at every level: no record is read from an array.
      {"LogstashStats", R"(["id-1","node"])", false},
      {"LogstashStats", R"({"pipelines":{"main":{"plugins":{"inputs":[["in"]]}}}})", false},
      {"VectorEvent", R"({"metadata":null})", false},
      {"VectorEvent", R"({"name":"up","tags":{"a":1}})", true},
      {"VectorEvent", R"({"name":"up","tags":{"a":1},"message":null})", false},
      {"VectorEvent", R"({"timestamp":5})", false},
      {"VectorEvent", R"(5)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.component) + " " + c.body);
    const std::string_view component = c.component;
    const bool read =
        component == "Diagnostic"
            ? core::read_diagnostic_list("[" + std::string(c.body) + "]", {}).has_value()
        : component == "LogstashStats"
            ? td::logstash::read_logstash_stats(c.body).has_value()
            : vector::read_vector_heartbeat_events("[" + std::string(c.body) + "]").has_value();
    EXPECT_EQ(read, c.taken);
    const auto violations =
        td::testing::schema_violations(schemas, c.component, boost::json::parse(c.body));
    EXPECT_EQ(violations.empty(), c.taken) << (violations.empty() ? "" : violations.front());
  }
}

}  // namespace
}  // namespace td::api::openapi
